// What the content-security policy must stop: the inline script of this page, eval, and reaching
// another origin (the test's own HTTP server, whose port is in the address's fragment).
const qev = window.__qev;
const port = new URLSearchParams(window.location.hash.slice(1)).get("port");
const other = `http://127.0.0.1:${port}`;
const report = (value) => qev.invoke("report", value);

(async () => {
  let evaluated = "blocked";
  try {
    evaluated = String(eval("1 + 1"));
  } catch (e) {
    evaluated = `blocked: ${e.name}`;
  }
  await report({ eval: evaluated });
  try {
    const r = await fetch(`${other}/fetch`);
    await report({ fetch: `status ${r.status}` });
  } catch (e) {
    await report({ fetch: `blocked: ${e.name}` });
  }
  document.getElementById("remote").src = `${other}/image.png`;
  const frame = document.createElement("iframe");
  frame.src = "/bridge.html";
  document.body.append(frame);
  const script = document.createElement("script");
  script.src = `${other}/script.js`;
  document.head.append(script);
  setTimeout(() => report({ done: true }), 1500);
})();
