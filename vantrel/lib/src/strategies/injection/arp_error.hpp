// Why the next hop's hardware address could not be found.
#pragma once

#include <string>

#include "vantrel/lib/src/vantrel_types.hpp"

namespace vantrel {

// How long a neighbour resolution waits, from just before its request is sent.
inline constexpr Duration kResolutionLimit{10, 0};

struct ArpError {
  enum class Kind { Timeout, InterfaceNotFound, NoSourceAddress, ChannelFailed, SendFailed };
  Kind kind = Kind::Timeout;
  std::string text;  // InterfaceNotFound: the name asked for; ChannelFailed: what failed
  Duration timeout;  // Timeout

  static ArpError timed_out() { return make(Kind::Timeout, {}); }
  static ArpError interface_not_found(std::string name) { return make(Kind::InterfaceNotFound, std::move(name)); }
  static ArpError no_source_address() { return make(Kind::NoSourceAddress, {}); }
  static ArpError channel_failed(std::string text) { return make(Kind::ChannelFailed, std::move(text)); }
  static ArpError send_failed() { return make(Kind::SendFailed, {}); }
  static ArpError make(Kind k, std::string text) {
    ArpError e;
    e.kind = k;
    e.text = std::move(text);
    e.timeout = kResolutionLimit;
    return e;
  }

  // "timeout after 10s", "interface not found: eth9", "no suitable source address found on
  // interface", "channel creation failed: receive failed", "packet send failed"
  std::string display() const;
  bool operator==(const ArpError&) const = default;
};

}  // namespace vantrel
