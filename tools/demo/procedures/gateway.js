// What the platform layer reports of the network: gateway, DNS servers, public address.
run("gateway", async () => {
  const reply = await callPal("GetNetworkContext", []);
  const c = pb.decode(pb.first(reply, 5) || []);
  const figures = { gateway: pb.text(pb.first(c, 1)) || "-", dns: (c[2] || []).map(pb.text).join(" ") || "-",
                    public_ip: pb.text(pb.first(c, 3)) || "-", isp: pb.text(pb.first(c, 4)) || "-" };
  report("gateway", true, figures);
});
