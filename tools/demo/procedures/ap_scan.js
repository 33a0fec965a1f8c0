run("ap_scan", async () => {
  const reply = await callPal("ApScan", []);
  report("ap_scan", true, { access_points: (reply[1] || []).length });
});
