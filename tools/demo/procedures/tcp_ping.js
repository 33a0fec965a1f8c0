run("tcp_ping", async () => {
  const host = serviceHost(), port = args().port, count = 5;
  const reply = await callPal("TcpPing", [[1, "s", host], [3, "v", port], [4, "v", count], [6, "v", 1500], [8, "v", 200]]);
  const success = pb.first(reply, 3);
  if (!success) throw new Error("connect failed (reason " + (pb.first(pb.decode(pb.first(reply, 4) || []), 1) || 0) + ")");
  const items = (pb.decode(success)[1] || []).map((b) => pb.decode(b));
  const rtts = items.map((it) => (it[2] ? it[2][0] : null));
  const figures = Object.assign({ port: port }, pingFigures(rtts, count));
  report("tcp_ping", figures.received > 0, figures, { rtts_ms: rtts });
});
