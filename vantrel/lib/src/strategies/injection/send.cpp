/*
 * Sends a batch of probes as whole Ethernet frames injected on the handle's interface. send checks
 * that the handle is a Channel, finds the interface's MAC, and looks up the route to the first
 * probe's destination. It resolves the next hop's MAC with ARP over the handle's own sender and
 * receiver, then wraps each probe in an IPv4 header and an Ethernet frame and sends it. Each
 * probe's sent_at is stamped right after its send succeeds. The first failure returns an error,
 * and the probes already sent are not returned.
 */
#include "vantrel/lib/src/strategies/injection/send.hpp"

#include "vantrel/lib/src/log.hpp"
#include "vantrel/lib/src/packet/framing.hpp"
#include "vantrel/lib/src/strategies/injection/arp.hpp"

namespace vantrel::injection {

namespace {

constexpr std::string_view kSendTarget = "vantrel::strategies::injection::send";

std::string count_text(std::size_t n) { return std::to_string(n); }

}  // namespace

Result<SentProbes> send(TraceSystem& system, StrategyHandle& handle, const std::vector<Probe>& probes) {
  log::debug(kSendTarget, "Starting packet injection send_packets", [&] { return log::Fields{{"packet_count", count_text(probes.size())}}; });
  // Only a Channel handle holds a sender and a receiver that frames can be written and read with.
  if (handle.kind != HandleKind::Channel) return std::unexpected(StrategyError::unsupported_strategy(VantrelStrategy::Injection));
  const std::string& name = handle.interface;
  // The interface is looked up again by its prefixed name because the handle keeps only the
  // configured name, not the MAC.
  auto found = find_interface(system.datalink.interfaces(), std::string(datalink::kInterfacePrefix) + name);
  if (!found) return std::unexpected(StrategyError::operational(VantrelError::network_interface_not_found(name)));
  if (!found->mac) {
    log::error(kSendTarget, "Interface has no MAC address", [&] { return log::Fields{{"interface", name}}; });
    return std::unexpected(
        StrategyError::operational(VantrelError::network_operation_failed("Interface '" + name + "' has no MAC address")));
  }
  const MacAddress src_mac = *found->mac;
  log::debug(kSendTarget, "Retrieved source MAC address", [&] { return log::Fields{{"src_mac", mac_text(src_mac)}, {"interface", name}}; });
  // This check comes after the MAC check, so an empty batch on an interface with no MAC reports
  // the MAC error. It also guards the later front() calls.
  if (probes.empty()) return std::unexpected(StrategyError::programming("No packets provided for injection"));

  // The route is looked up only for the first probe's destination, and every frame in the batch
  // goes to the MAC resolved for it.
  const IpAddress destination = probes.front().destination.ip;
  log::debug(kSendTarget, "Looking up route", [&] { return log::Fields{{"dst_ip", ip_text(destination)}, {"interface", name}}; });
  auto route = system.lookup_route(destination, name);
  if (!route) {
    log::error(kSendTarget, "Route lookup failed", [&] {
      return log::Fields{{"error", route.error().display()}, {"dst_ip", ip_text(destination)}, {"interface", name}};
    });
    return std::unexpected(StrategyError::programming("Route lookup failed: " + route.error().display()));
  }
  const std::optional<IpAddress> gateway = *route;
  const IpAddress next_hop_ip = gateway.value_or(destination);
  log::debug(kSendTarget, "Resolving ARP", [&] {
    return log::Fields{{"next_hop_ip", ip_text(next_hop_ip)}, {"gateway", gateway ? "Some(" + ip_text(*gateway) + ")" : "None"}};
  });
  // ARP reads and writes through the same channel the probes will use, before any probe is sent.
  auto dst_mac = arp::resolve(system, name, next_hop_ip, *handle.sender, *handle.receiver);
  if (!dst_mac) {
    log::error(kSendTarget, "ARP resolution failed", [&] {
      return log::Fields{{"error", dst_mac.error().display()}, {"next_hop_ip", ip_text(next_hop_ip)}, {"interface", name}};
    });
    // Any resolution failure is reported as a TimedOut I/O error, whatever its cause.
    return std::unexpected(StrategyError::operational(
        VantrelError::io_error(IoError::custom(IoErrorKind::TimedOut, "ARP resolution failed: " + dst_mac.error().display()))));
  }
  log::debug(kSendTarget, "Resolved MAC addresses", [&] { return log::Fields{{"src_mac", mac_text(src_mac)}, {"dst_mac", mac_text(*dst_mac)}}; });

  SentProbes out;
  out.probes.reserve(probes.size());
  for (std::size_t index = 0; index < probes.size(); ++index) {
    const Probe& probe = probes[index];
    const std::string protocol(protocol_name(probe.protocol));
    log::debug(kSendTarget, "Creating complete IP packet for injection", [&] {
      return log::Fields{{"packet_index", count_text(index)},
                         {"dst_ip", ip_text(probe.destination.ip)},
                         {"protocol", protocol},
                         {"ttl", std::to_string(probe.ttl)},
                         {"packet_len", count_text(probe.bytes.size())}};
    });
    // An IPv6 address on either side stops the batch, and frames already sent stay sent.
    if (probe.source.ip.v6 || probe.destination.ip.v6) {
      log::error(kSendTarget, "IPv6 not yet supported for injection strategy", [&] {
        return log::Fields{{"src_ip", ip_text(probe.source.ip)}, {"dst_ip", ip_text(probe.destination.ip)}};
      });
      return std::unexpected(StrategyError::programming("IPv6 injection not yet implemented"));
    }
    log::debug(kSendTarget, "Creating IPv4 packet with proper headers", [&] {
      return log::Fields{{"src_ip", ip_text(probe.source.ip)},
                         {"dst_ip", ip_text(probe.destination.ip)},
                         {"protocol", protocol},
                         {"payload_len", count_text(probe.bytes.size())}};
    });
    // The probe's bytes become the IP payload. protocol_number supplies the header's protocol
    // field, and the probe's TTL is carried over.
    auto packet = build_ipv4_packet(probe.source.ip, probe.destination.ip, protocol_number(probe.protocol), probe.ttl, probe.bytes);
    log::debug(kSendTarget, "Constructing L2 frame with IP packet", [&] {
      return log::Fields{{"packet_index", count_text(index)},
                         {"original_len", count_text(probe.bytes.size())},
                         {"ip_packet_len", count_text(packet.size())}};
    });
    auto frame = build_ethernet_frame(packet, false, src_mac, *dst_mac);
    log::debug(kSendTarget, "Sending frame", [&] { return log::Fields{{"frame_len", count_text(frame.size())}}; });
    // The result is an optional around a result: no value and an error value are two separate
    // failures, logged and reported with different texts.
    auto sent = handle.sender->send(frame);
    if (!sent) {
      log::error(kSendTarget, "Send channel returned None", [&] { return log::Fields{{"packet_index", count_text(index)}}; });
      return std::unexpected(StrategyError::operational(VantrelError::network_operation_failed("Failed to send packet: channel returned None")));
    }
    if (!*sent) {
      log::error(kSendTarget, "Failed to send packet",
                 [&] { return log::Fields{{"packet_index", count_text(index)}, {"error", sent->error().display()}}; });
      return std::unexpected(
          StrategyError::operational(VantrelError::network_operation_failed("Failed to send packet: " + sent->error().display())));
    }
    log::debug(kSendTarget, "Sent packet", [&] { return log::Fields{{"packet_index", count_text(index)}}; });
    // Each probe is copied and stamped after its own successful send, not once for the whole
    // batch.
    Probe stamped = probe;
    stamped.sent_at = system.clock.now();
    out.probes.push_back(std::move(stamped));
  }
  log::debug(kSendTarget, "Injection complete",
             [&] { return log::Fields{{"sent_count", count_text(out.probes.size())}, {"total_count", count_text(probes.size())}}; });
  // The last field is true when no gateway was used, meaning the destination itself is the next
  // hop. The source IP comes from the first probe.
  out.next_hop = NextHop{name, probes.front().source.ip, src_mac, next_hop_ip, *dst_mac, !gateway.has_value()};
  return out;
}

}  // namespace vantrel::injection
