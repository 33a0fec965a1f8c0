// The device's own connectivity address on the backend, fetched with layered timing.
run("device_gateway_connectivity", async () => {
  const url = args().url;
  const r = await callPal("Curl", [[1, "s", url], [3, "v", true], [7, "s", "GET"], [9, "v", 10], [20, "v", true]]);
  const code = pb.text(pb.first(r, 3)) || "";
  report("device_gateway_connectivity", /^2/.test(code),
         { code: code, total: ms(pb.float(pb.first(r, 10)) * 1000), body: (pb.text(pb.first(r, 1)) || "").slice(0, 20) });
});
