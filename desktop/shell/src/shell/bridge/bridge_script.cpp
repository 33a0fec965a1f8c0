/*
 * Supplies the JavaScript injected into each page and builds the small scripts that push events
 * into it. The injected script creates window.__qev only once and makes it frozen, non-writable
 * and non-configurable. Each facility method sends one JSON message through the "qev" handler and
 * unwraps the reply. Listeners live in a page-side map keyed by increasing ids. The shell reaches
 * them by running event_delivery_script, whose __deliver call passes each event to every matching
 * handler.
 */
#include "desktop/shell/src/shell/bridge/bridge_script.hpp"

#include <string>

namespace tarnwick_desktop::shell::bridge {

std::string_view bridge_user_script() {
  // A static constexpr view of a raw literal, so the returned view stays valid for the program's
  // lifetime. Inside the script, __deliver loops over a copy of the listener map, so a handler may
  // listen or unlisten during delivery, and a throwing handler is logged without stopping the
  // rest. A failed listen removes its handler again, and fs.readFile's base64 reply becomes a
  // Uint8Array.
  static constexpr std::string_view script = R"js((() => {
  "use strict";
  if (window.__qev) return;
  const channel = window.webkit.messageHandlers.qev;
  const listeners = new Map();
  let nextListener = 1;
  const call = (name, args) =>
    channel.postMessage(JSON.stringify({ call: name, args: args === undefined ? null : args })).then((text) => {
      const envelope = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(envelope, "err")) throw envelope.err;
      return envelope.ok;
    });
  const bytes = (base64) => {
    const text = atob(base64);
    const out = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
    return out;
  };
  const qev = {
    invoke: (name, args) => call(String(name), args === undefined ? {} : args),
    event: Object.freeze({
      // The handler is in place before the shell hears of it, so no event can slip between.
      listen: (name, handler) => {
        const id = nextListener++;
        listeners.set(id, { event: String(name), handler });
        return call("event.listen", { event: String(name), id }).then(
          () => id,
          (e) => {
            listeners.delete(id);
            throw e;
          });
      },
      unlisten: (id) => {
        listeners.delete(id);
        return call("event.unlisten", { id });
      },
      emit: (name, payload) => call("event.emit", { event: String(name), payload: payload === undefined ? null : payload }),
    }),
    window: Object.freeze({
      setSize: (width, height) => call("window.setSize", { width, height }),
      hide: () => call("window.hide"),
      show: () => call("window.show"),
      setFocus: () => call("window.setFocus"),
    }),
    app: Object.freeze({ getVersion: () => call("app.getVersion") }),
    path: Object.freeze({ resolveResource: (path) => call("path.resolveResource", { path: String(path) }) }),
    fs: Object.freeze({ readFile: (path) => call("fs.readFile", { path: String(path) }).then(bytes) }),
    shell: Object.freeze({ open: (url) => call("shell.open", { url: String(url) }) }),
    __deliver: (event, payload) => {
      for (const [, entry] of [...listeners]) {
        if (entry.event !== event) continue;
        try {
          entry.handler({ event, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  Object.defineProperty(window, "__qev", { value: Object.freeze(qev), writable: false, configurable: false });
})();
)js";
  return script;
}

// Both texts are spliced in verbatim and must already be JSON: "\"tick\"" and "{\"n\":1}" give
// window.__qev && window.__qev.__deliver("tick", {"n":1});, which does nothing on a page without
// the bridge.
std::string event_delivery_script(std::string_view event_json, std::string_view payload_json) {
  std::string script = "window.__qev && window.__qev.__deliver(";
  script.append(event_json);
  script.append(", ");
  script.append(payload_json);
  script.append(");");
  return script;
}

}  // namespace tarnwick_desktop::shell::bridge
