run("wifi_stats", async () => {
  const reply = await callPal("GetWifiContext", []);
  report("wifi_stats", true, Object.keys(reply).length ? { wifi: "connected" } : { wifi: "none" });
});
