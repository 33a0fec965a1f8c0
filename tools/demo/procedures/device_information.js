run("device_information", async () => {
  const s = await callPal("GetSystemInformation", []);
  report("device_information", true, { os: [pb.text(pb.first(s, 6)), pb.text(pb.first(s, 7))].filter(Boolean).join(" ") || "-",
                                       model: pb.text(pb.first(s, 3)) || "-", cpu: pb.text(pb.first(s, 1)) || "-" });
});
