// A TCP connect to the backend the agent reports to.
run("connectivity", async () => {
  const url = "__DEMO_URL__";
  const m = /^https?:\/\/([^/:]+):(\d+)/.exec(url);
  const reply = await callPal("TcpPing", [[1, "s", m[1]], [3, "v", Number(m[2])], [4, "v", 3], [6, "v", 1500]]);
  const success = pb.first(reply, 3);
  if (!success) throw new Error("backend unreachable");
  const rtts = (pb.decode(success)[1] || []).map((b) => pb.decode(b)).map((it) => (it[2] ? it[2][0] : null));
  const figures = pingFigures(rtts, 3);
  report("connectivity", figures.received > 0, figures);
});
