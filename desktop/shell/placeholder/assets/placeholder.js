// The page of a build without the front end: it announces itself as the front end would, comes
// forward when a second start asks, and lists the events it is sent.
const qev = window.__qev;
const about = window.location.hash === "#/about";
const shown = (name, payload) => {
  const item = document.createElement("li");
  item.textContent = `${name}: ${JSON.stringify(payload)}`;
  const list = document.getElementById("events");
  list.prepend(item);
  while (list.children.length > 8) list.lastChild.remove();
};

document.getElementById("view").textContent = about ? "About" : "Status";
qev.app.getVersion().then((v) => {
  document.getElementById("version").textContent = `Version ${v}`;
});
document.addEventListener("keydown", (e) => {
  if (e.key === "Escape") qev.window.hide();
});

if (!about) {
  const kinds = ["runtime_error", "runtime_error_resolved", "warning", "warning_resolved", "configured",
    "service_states", "device_statistics", "request-provisioning-token"];
  const listening = kinds.map((name) => qev.event.listen(name, (e) => shown(e.event, e.payload)));
  listening.push(qev.event.listen("focus_window", () => {
    shown("focus_window", null);
    qev.window.show().then(() => qev.window.setFocus());
  }));
  // Listeners first: calls reach the shell in order, so none misses what "app-live" releases.
  Promise.all(listening).then(() => qev.event.emit("app-live", null));
}
