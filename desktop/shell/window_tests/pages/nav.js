// Tries to leave the program's origin three ways; the shell must refuse each, so this page stays.
const qev = window.__qev;
const port = new URLSearchParams(window.location.hash.slice(1)).get("port");
const other = `http://127.0.0.1:${port}`;
const report = (value) => qev.invoke("report", value);

(async () => {
  if (sessionStorage.getItem("nav-tried") === "yes") {
    await report({ arrived_again: window.location.href });
    return;
  }
  sessionStorage.setItem("nav-tried", "yes");
  const opened = window.open(`${other}/popup`);
  await report({ window_open: opened === null ? "null" : "a window" });
  const link = document.getElementById("away");
  link.href = `${other}/link`;
  link.click();
  setTimeout(() => {
    window.location.href = `${other}/location`;
  }, 200);
  setTimeout(() => report({ still_here: window.location.origin + window.location.pathname }), 1500);
})();
