// What the platform layer reports of the network: gateway, DNS servers, public address. Where the
// configuration turns path observation on, the path to the gateway is traced too and uploaded as a
// path observation; the result's figures say how the trace went.
const TRACE = { protocol: "icmp", nqueries: 3, max_ttl: 4, timeout: 2 };

function traceEnabled() {
  const flags = parsed(_tarnwickFeatureFlags);
  return !!(flags && flags.workstation_zeruz_dangerous_internal_only_windows_path_observation_testing === true);
}

// The PathObservation reply as plain data, its field names those of the messages.
function decodeTrace(reply) {
  const node = (bytes) => {
    const n = pb.decode(bytes);
    const out = { ip_address: n[1] ? pb.text(n[1][0]) : null, rtt: n[2] ? pb.float(n[2][0]) : null, ttl: pb.first(n, 3) || 0 };
    if (n[4]) out.sport = n[4][0];
    if (n[5]) out.dport = n[5][0];
    return out;
  };
  const path = (bytes) => {
    const p = pb.decode(bytes);
    return { nodes: (p[1] || []).map(node), rtt: p[2] ? pb.float(p[2][0]) : null, is_destination_reachable: pb.first(p, 3) === 1 };
  };
  return { paths: (reply[1] || []).map(path), is_destination_reachable: pb.first(reply, 2) === 1,
           total_time: reply[3] ? pb.float(reply[3][0]) : 0 };
}

// The hops of the first path, for the demo's table: "10.213.0.1 0.2 ms" for each, "*" where silent.
function hopsText(trace) {
  const path = trace.paths[0];
  if (!path || !path.nodes.length) return "none";
  return path.nodes.map((n) => (n.ip_address || "*") + (n.rtt !== null ? " " + n.rtt + " ms" : "")).join(", ");
}

async function traceGateway(gateway) {
  const request = [[1, "s", gateway], [2, "s", TRACE.protocol], [5, "v", TRACE.nqueries], [6, "v", TRACE.max_ttl],
                   [7, "v", TRACE.timeout]];
  const trace = decodeTrace(await callPal("PathObservation", request));
  const observation = Object.assign({ uid: _tarnwickGenerateUid(), target_ip: gateway, protocol: TRACE.protocol,
                                      nqueries: TRACE.nqueries, max_ttl: TRACE.max_ttl, timeout: TRACE.timeout }, trace);
  if (!_tarnwickEmit("pathobservation", JSON.stringify(observation))) throw new Error("the path observation was not sent");
  return hopsText(trace) + (trace.is_destination_reachable ? " (reached)" : " (not reached)");
}

run("gateway", async () => {
  const reply = await callPal("GetNetworkContext", []);
  const c = pb.decode(pb.first(reply, 5) || []);
  const figures = { gateway: pb.text(pb.first(c, 1)) || "-", dns: (c[2] || []).map(pb.text).join(" ") || "-",
                    public_ip: pb.text(pb.first(c, 3)) || "-", isp: pb.text(pb.first(c, 4)) || "-" };
  if (traceEnabled()) {
    // The trace's outcome is a figure of its own: the network facts stand whether or not it worked.
    if (figures.gateway === "-") figures.trace = "failed: no gateway to trace";
    else figures.trace = await traceGateway(figures.gateway).catch((e) => "failed: " + String(e.message || e));
  }
  report("gateway", true, figures);
});
