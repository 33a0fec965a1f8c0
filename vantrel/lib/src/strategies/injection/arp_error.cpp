/*
 * Turns an ArpError into its user-facing message. Only Timeout uses the duration, which make sets
 * to kResolutionLimit for every kind.
 */
#include "vantrel/lib/src/strategies/injection/arp_error.hpp"

#include "runtime/src/utils/debug_text.hpp"

namespace vantrel {

std::string ArpError::display() const {
  switch (kind) {
    case Kind::Timeout: return "timeout after " + tarnwick::debug::duration(timeout.secs, timeout.nanos);
    case Kind::InterfaceNotFound: return "interface not found: " + text;
    case Kind::NoSourceAddress: return "no suitable source address found on interface";
    case Kind::ChannelFailed: return "channel creation failed: " + text;
    case Kind::SendFailed: return "packet send failed";
  }
  return {};
}

}  // namespace vantrel
