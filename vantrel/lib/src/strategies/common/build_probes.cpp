/*
 * Builds a trace's whole probe list up front, one probe per (TTL, query) pair, so max_ttl 3 and
 * nqueries 2 give six probes with keys 0 to 5. ICMP probes cannot fail here. TCP and UDP probes
 * need both ports, and the first error stops the whole build.
 */
#include "vantrel/lib/src/strategies/common/build_probes.hpp"

#include "vantrel/lib/src/packet/probes.hpp"

namespace vantrel::strategies::common {

Result<std::vector<Probe>> build_probes(const IpAddress& src, const IpAddress& dst, VantrelProtocol protocol,
                                        const VantrelConfig& config, std::optional<std::uint16_t> sport,
                                        std::optional<std::uint16_t> dport) {
  std::vector<Probe> probes;
  std::uint16_t key = 0;  // wraps after 65535 by design: keys repeat only past 65536 probes
  for (unsigned ttl = 1; ttl <= config.max_ttl; ++ttl) {
    for (std::uint32_t query = 0; query < config.nqueries; ++query) {
      const auto hop = static_cast<std::uint8_t>(ttl);
      if (protocol == VantrelProtocol::Icmp) {
        probes.push_back(packet::icmp::create_probe(src, dst, query, hop, key));
      } else {
        // The ports are checked inside the loop, so they are required only once a probe is built:
        // a max_ttl or nqueries of 0 returns an empty list even for Tcp.
        if (!sport) return std::unexpected(StrategyError::operational(VantrelError::invalid_port("sport")));
        if (!dport) return std::unexpected(StrategyError::operational(VantrelError::invalid_port("dport")));
        auto probe = protocol == VantrelProtocol::Tcp ? tcp::create_probe(src, dst, query, hop, *sport, *dport, key)
                                                      : udp::create_probe(src, dst, query, hop, *sport, *dport, key);
        if (!probe) return std::unexpected(std::move(probe.error()));
        probes.push_back(std::move(*probe));
      }
      ++key;
    }
  }
  return probes;
}

}  // namespace vantrel::strategies::common
