// Layered timing of one HTTPS request: name look-up, connect, TLS, first byte, total.
run("https_get", async () => {
  const a = args();
  const url = (a.secure === false ? "http" : "https") + "://" + serviceHost() + ":" + a.port + (a.path || "/");
  const r = await callPal("Curl", [[1, "s", url], [3, "v", true], [7, "s", "GET"], [9, "v", 10], [20, "v", true]]);
  const t = (no) => pb.float(pb.first(r, no)) * 1000;
  const code = pb.text(pb.first(r, 3)) || "";
  const figures = { code: code, dns: ms(t(4)), connect: ms(t(5)), tls: ms(t(6)), first_byte: ms(t(8)), total: ms(t(10)),
                    bytes: pb.first(r, 11) || 0 };
  report("https_get", /^2/.test(code), figures, { url: url, return_code: code, total_time_ms: t(10) });
});
