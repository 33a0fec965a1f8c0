run("icmp_ping", async () => {
  const host = serviceHost(), count = 5;
  const reply = await callPal("IcmpPing", [[1, "s", host], [2, "v", count], [3, "v", 1000], [4, "v", 56], [5, "v", 200]]);
  const success = pb.first(reply, 2);
  if (!success) throw new Error("ping failed (reason " + (pb.first(pb.decode(pb.first(reply, 3) || []), 1) || 0) + ")");
  const items = (pb.decode(success)[1] || []).map((b) => pb.decode(b));
  const rtts = items.map((it) => (it[5] ? it[5][0] : null));
  const figures = pingFigures(rtts, count);
  report("icmp_ping", figures.received > 0, figures, { rtts_ms: rtts });
});
