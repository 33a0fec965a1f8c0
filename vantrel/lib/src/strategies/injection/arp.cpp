/*
 * Resolves a next hop's MAC by sending one request frame through the given sender, then reading
 * the receiver until an answer matches or the resolution limit passes. It finds the interface by
 * its prefixed name and takes that interface's MAC and first address of the target's family as the
 * request's source. It then builds an ARP request or a neighbour solicitation, and the frame
 * helpers decide which frames answer. Debug logging covers the IPv4 path only.
 */
#include "vantrel/lib/src/strategies/injection/arp.hpp"

#include <chrono>

#include "vantrel/lib/src/log.hpp"
#include "vantrel/lib/src/strategies/injection/arp_frames.hpp"
#include "vantrel/lib/src/strategies/injection/handle.hpp"
#include "vantrel/lib/src/types.hpp"

namespace vantrel::injection::arp {

namespace {

constexpr std::string_view kResolveTarget = "vantrel::strategies::injection::arp";

std::optional<IpAddress> first_of_family(const datalink::Interface& interface, bool v6) {
  for (const auto& n : interface.ips)
    if (n.ip.v6 == v6) return n.ip;
  return std::nullopt;
}

std::string send_result_text(const datalink::SendOutcome& outcome) {
  // Gives None when the sender returned nothing, Some(Ok(())) on success, and otherwise the
  // error's debug text; it is used only in the log.
  if (!outcome) return "None";
  if (*outcome) return "Some(Ok(()))";
  return "Some(Err(" + outcome->error().debug_text() + "))";
}

}  // namespace

std::expected<MacAddress, ArpError> resolve(TraceSystem& system, const std::string& interface, const IpAddress& target,
                                            datalink::FrameSender& sender, datalink::FrameReceiver& receiver) {
  auto found = find_interface(system.datalink.interfaces(), std::string(datalink::kInterfacePrefix) + interface);
  if (!found) return std::unexpected(ArpError::interface_not_found(interface));
  auto own_ip = first_of_family(*found, target.v6);
  // A MAC and a same-family address are both required, because the request carries them as its
  // source.
  if (!found->mac || !own_ip) return std::unexpected(ArpError::no_source_address());
  const MacAddress own_mac = *found->mac;
  const bool v6 = target.v6;
  auto request = v6 ? build_neighbour_solicitation(own_mac, *own_ip, target) : build_arp_request(own_mac, *own_ip, target);
  if (!v6)
    log::debug(kResolveTarget, "Sending ARP request", [&] {
      return log::Fields{{"source_mac", mac_text(own_mac)},
                         {"source_ipv4", ip_text(*own_ip)},
                         {"target_ipv4", ip_text(target)},
                         {"packet_len", std::to_string(request.size())}};
    });
  const auto start = system.clock.now();
  // The deadline counts from before the send, so a slow send shortens the wait. Only the limit's
  // whole seconds are used.
  const auto deadline = start + std::chrono::seconds(kResolutionLimit.secs);
  auto sent = sender.send(request);
  if (!v6) log::debug(kResolveTarget, "ARP request sent", [&] { return log::Fields{{"send_result", send_result_text(sent)}}; });
  if (!sent || !*sent) return std::unexpected(ArpError::send_failed());
  if (!v6) log::debug(kResolveTarget, "Listening for ARP responses");
  std::size_t packet_count = 0;
  for (;;) {
    // Tested after every frame and every empty read, so that a silent link ends at the limit too.
    auto now = system.clock.now();
    if (now >= deadline) return std::unexpected(ArpError::timed_out());
    // Each read is given only the time left before the deadline.
    auto next = receiver.next(deadline - now);
    if (!next) return std::unexpected(ArpError::channel_failed("receive failed"));
    if (!*next) continue;
    auto frame = **next;
    ++packet_count;
    if (!v6) {
      log::debug(kResolveTarget, "Received packet on channel", [&] {
        return log::Fields{{"packet_count", std::to_string(packet_count)}, {"buf_len", std::to_string(frame.size())}};
      });
      if (auto mac = accept_arp_reply(frame, target, own_mac)) return *mac;
    } else if (auto mac = accept_neighbour_advertisement(frame, target, own_mac)) {
      return *mac;
    }
  }
}

}  // namespace vantrel::injection::arp
