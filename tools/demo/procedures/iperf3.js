run("iperf3", async () => {
  const a = args();
  const reverse = String(a.direction || "").toUpperCase().startsWith("DOWN");
  const r = await callPal("Iperf3", [[1, "s", serviceHost()], [2, "v", String(a.protocol).toUpperCase() === "UDP" ? 1 : 0],
                                     [3, "v", reverse], [4, "v", a.port_start], [6, "v", a.window_size_kbyte],
                                     [7, "v", a.test_time_seconds], [8, "v", a.parallel_streams]]);
  // One run measures one direction; the other shows "-", not a speed of 0.
  const mbps = (no, measured) => (measured ? Math.round((pb.first(r, no) || 0) / 1e5) / 10 + " Mbit/s" : "-");
  const figures = { up: mbps(4, !reverse), down: mbps(5, reverse),
                    seconds: Math.round(pb.float(pb.first(r, 1)) * 10) / 10, direction: reverse ? "download" : "upload" };
  report("iperf3", (pb.first(r, 4) || 0) + (pb.first(r, 5) || 0) > 0, figures,
         { upload_speed_bps: pb.first(r, 4) || 0, download_speed_bps: pb.first(r, 5) || 0 });
});
