// The wired link of the connected interface: carrier, duplex and speed.
#pragma once

#include <expected>
#include <optional>

#include "pal/src/ethernet_context/net_adapter.hpp"
#include "pal/src/platform/platform.hpp"
#include "rpc/src/messages.hpp"

namespace pal::ethernet_context {

enum class EthernetLinkSpeed { Mbps10, Mbps100, Gbps1, Gbps2_5, Gbps5, Gbps10 };
std::uint64_t bits_per_second(EthernetLinkSpeed speed);

struct EthernetContext {
  bool carrier_present = false;
  DuplexMode duplex_mode = DuplexMode::Half;
  EthernetLinkSpeed link_speed = EthernetLinkSpeed::Mbps10;
  bool operator==(const EthernetContext&) const = default;
};

std::expected<EthernetContext, tarnwick::TarnwickError> from_net_adapter(NetAdapterWrapper adapter);

// The adapter record whose name is the connected interface's friendly name; none when there is no
// connected interface or no such adapter.
std::expected<std::optional<NetAdapterWrapper>, tarnwick::TarnwickError> get_connected_net_adapter(const Platform& platform);

// None when no interface is connected or it is not Ethernet.
std::expected<std::optional<EthernetContext>, tarnwick::TarnwickError> get_ethernet_context(const Platform& platform);

tarnwick::EthernetContext ethernet_context_to_rpc(const EthernetContext& context);

}  // namespace pal::ethernet_context
