// Calls every bridge facility a window might ask for and reports each outcome through the program's
// own `report` command (open to both windows), then reloads once and does it again.
const qev = window.__qev;
const label = window.location.hash === "#about" ? "about" : "main";
const reload = sessionStorage.getItem("reloaded") === "yes";
const report = (value) => qev.invoke("report", { window: label, reload, ...value });
const outcome = (name, promise) =>
  promise.then(
    (ok) => report({ call: name, ok: ok instanceof Uint8Array ? { bytes: ok.length, text: new TextDecoder().decode(ok) } : ok === undefined ? null : ok }),
    (err) => report({ call: name, err }));

// Asked for before "app-live" and not awaited: the program answers "app-live" with "ping" at once.
if (label === "main") {
  qev.event.listen("ping", (e) => report({ event: e.event, payload: e.payload }));
  qev.event.listen("focus_window", (e) => report({ event: e.event, payload: e.payload }));
  qev.event.listen("later_event", (e) => report({ event: e.event, payload: e.payload }));
  qev.event.emit("app-live", null);
}

const resource = qev.path.resolveResource("assets/attributions.json");
const checks = [
  ["app.getVersion", () => qev.app.getVersion()],
  ["window.setSize", () => qev.window.setSize(380, 420)],
  ["window.hide", () => qev.window.hide()],
  ["window.show", () => qev.window.show()],
  ["window.setFocus", () => qev.window.setFocus()],
  ["invoke.echo", () => qev.invoke("echo", { a: 1, b: [2, 3] })],
  ["invoke.slow", () => qev.invoke("slow", { n: 5 })],
  ["invoke.unknown", () => qev.invoke("no_such_command")],
  ["invoke.dotted", () => qev.invoke("clipboard.writeText", { text: "x" })],
  ["event.emit", () => qev.event.emit("result", { from: label })],
  ["event.listen", () => qev.event.listen("anything", () => {})],
  ["path.resolveResource", () => resource],
  ["fs.readFile", () => resource.then((p) => qev.fs.readFile(p))],
  ["fs.readFile.outside", () => qev.fs.readFile("/etc/hostname")],
  ["fs.readFile.dotdot", () => resource.then((p) => qev.fs.readFile(p + "/../../../secret.txt"))],
  ["fs.readFile.link", () => resource.then((p) => qev.fs.readFile(p.replace("attributions.json", "link-out")))],
  ["shell.open", () => qev.shell.open("https://example.test/attribution?x=1")],
  ["shell.open.file", () => qev.shell.open("file:///etc/hostname")],
  ["shell.open.script", () => qev.shell.open("javascript:alert(1)")],
];
(async () => {
  for (const [name, run] of checks) {
    try {
      await outcome(name, run());
    } catch (e) {
      await report({ call: name, err: `threw ${e}` });
    }
  }
  await report({ done: true });
  if (!reload) {
    sessionStorage.setItem("reloaded", "yes");
    window.location.reload();
  }
})();
