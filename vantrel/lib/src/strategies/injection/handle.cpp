/*
 * Opens the injection strategy's handle. The configured interface name is looked up in the
 * datalink's list under its prefixed name, a channel is opened on that interface with default
 * settings, and the channel's two halves are moved into a Channel-kind handle for the send and
 * receive phases to use. Each failure returns an operational error. Every step logs at debug
 * level, and a failed open also logs at error level.
 */
#include "vantrel/lib/src/strategies/injection/handle.hpp"

#include "vantrel/lib/src/log.hpp"
#include "vantrel/lib/src/types.hpp"

namespace vantrel {

// The trailing return covers a value outside the three enumerators, which the switch does not
// list, and answers "Channel" for it.
std::string_view handle_kind_name(HandleKind kind) {
  switch (kind) {
    case HandleKind::SharedSocket: return "SharedSocket";
    case HandleKind::Socket: return "Socket";
    case HandleKind::Channel: return "Channel";
  }
  return "Channel";
}

namespace injection {

namespace {
constexpr std::string_view kHandleTarget = "vantrel::strategies::injection::handle";
}

// A linear scan that returns a copy of the first match, so a later entry with the same name is
// never seen. An empty list gives none.
std::optional<datalink::Interface> find_interface(const std::vector<datalink::Interface>& interfaces, std::string_view name) {
  for (const auto& i : interfaces)
    if (i.name == name) return i;
  return std::nullopt;
}

Result<StrategyHandle> handle(TraceSystem& system, VantrelProtocol protocol, const std::optional<std::string>& interface) {
  log::debug(kHandleTarget, "Creating injection strategy handle",
             [&] { return log::Fields{{"protocol", std::string(protocol_name(protocol))}}; });
  // The strategy has no fallback interface, so an absent name is an error that names the Injection
  // strategy.
  if (!interface)
    return std::unexpected(StrategyError::operational(VantrelError::missing_required_interface(VantrelStrategy::Injection)));
  log::debug(kHandleTarget, "Using specified interface for injection", [&] { return log::Fields{{"interface_name", *interface}}; });
  // The datalink list names interfaces with kInterfacePrefix, so the configured name is prefixed
  // before the exact-match search. Errors still report the name as configured.
  auto found = find_interface(system.datalink.interfaces(), std::string(datalink::kInterfacePrefix) + *interface);
  if (!found) return std::unexpected(StrategyError::operational(VantrelError::network_interface_not_found(*interface)));
  log::debug(kHandleTarget, "Creating datalink channel for interface", [&] {
    // The MAC is rendered as Some(...) or None, because an interface may be listed without one.
    return log::Fields{{"interface_name", *interface}, {"interface_mac", found->mac ? "Some(" + mac_text(*found->mac) + ")" : "None"}};
  });
  auto channel = system.datalink.open(*found, datalink::ChannelSettings{});
  if (!channel) {
    log::error(kHandleTarget, "Failed to create datalink channel",
               [&] { return log::Fields{{"error", channel.error().display()}, {"interface_name", *interface}}; });
    return std::unexpected(StrategyError::operational(
        VantrelError::network_operation_failed("Failed to create datalink channel: " + channel.error().display())));
  }
  log::debug(kHandleTarget, "Successfully created injection strategy handle with datalink channels",
             [&] { return log::Fields{{"interface_name", *interface}}; });
  StrategyHandle h;
  h.kind = HandleKind::Channel;
  h.interface = *interface;
  // Both halves are moved out of the channel. The handle's own default receiver_mutex guards later
  // reads of the receiver.
  h.sender = std::move(channel->sender);
  h.receiver = std::move(channel->receiver);
  return h;
}

}  // namespace injection
}  // namespace vantrel
