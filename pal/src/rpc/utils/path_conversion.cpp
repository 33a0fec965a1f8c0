/*
 * Converts trace paths and their hops into the reply's Path and Node messages. Each path's nodes
 * go through collect_vantrel_nodes, and every present duration goes through whole_millis_f32.
 * Absent addresses, ports and round trips leave their fields unset.
 */
#include "pal/src/rpc/utils/path_conversion.hpp"

namespace pal::rpc::utils {

float whole_millis_f32(TraceDuration d) {
  // 128 bits keep secs * 1000 from overflowing for any 64-bit seconds value. For example, 2 s and
  // 750,000,000 ns give 2750, and the sub-millisecond part is dropped.
  const unsigned __int128 ms = static_cast<unsigned __int128>(d.secs) * 1000 + d.nanos / 1'000'000;
  return static_cast<float>(ms);  // rounds to nearest, ties to even
}

std::vector<tarnwick::Node> collect_vantrel_nodes(std::vector<TraceNode> nodes) {
  std::vector<tarnwick::Node> out;
  out.reserve(nodes.size());
  for (const auto& hop : nodes) {
    tarnwick::Node n;
    if (hop.ip_address) n.set_ip_address(hop.ip_address->to_string());
    if (hop.rtt) n.set_rtt(whole_millis_f32(*hop.rtt));
    n.set_ttl(hop.ttl);
    if (hop.sport) n.set_sport(*hop.sport);
    if (hop.dport) n.set_dport(*hop.dport);
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<tarnwick::Path> vantrel_paths_to_rpc(std::vector<TracePath> paths) {
  std::vector<tarnwick::Path> out;
  out.reserve(paths.size());
  for (auto& path : paths) {
    tarnwick::Path p;
    for (auto& node : collect_vantrel_nodes(std::move(path.nodes))) *p.add_nodes() = std::move(node);
    if (path.rtt) p.set_rtt(whole_millis_f32(*path.rtt));
    p.set_is_destination_reachable(path.is_destination_reachable);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace pal::rpc::utils
