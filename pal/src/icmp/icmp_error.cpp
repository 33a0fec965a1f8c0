/*
 * Renders the two ICMP error classes as text and maps them to numbers. display gives the
 * user-facing message of a run failure, and debug gives a structured form through the shared
 * debug_text helpers. failure_reason and code give the integers reported for a whole run and for
 * one echo.
 */
#include "pal/src/icmp/icmp_error.hpp"

#include "runtime/src/utils/debug_text.hpp"

namespace pal::icmp {

namespace dbg = tarnwick::debug;


std::string IcmpPingError::display() const {
  switch (kind_) {
    // One literal: a concatenation of temporaries here trips GCC 12's false -Warray-bounds.
    case Kind::IpAddressParseError: return "Failed to parse target IP Address: invalid IP address syntax";
    case Kind::IoError: return "IO Error";
    case Kind::Unhandled: return "An unhandled error occurered while trying to run ICMP pings: " + text_;
  }
  // Reached only for a kind_ outside the enumerators; the same holds for the fallbacks after each
  // switch below.
  return {};
}

std::string IcmpPingError::debug() const {
  switch (kind_) {
    // Written out in full, since this kind carries no text to render.
    case Kind::IpAddressParseError: return "IpAddressParseError(AddrParseError(Ip))";
    case Kind::IoError: return dbg::tuple("IoError", {dbg::str(text_)});
    case Kind::Unhandled: return dbg::tuple("Unhandled", {dbg::str(text_)});
  }
  return {};
}

// Unhandled gives 0, the same value as the fallback.
std::int32_t IcmpPingError::failure_reason() const {
  switch (kind_) {
    case Kind::IpAddressParseError: return 2;
    case Kind::IoError: return 1;
    case Kind::Unhandled: return 0;
  }
  return 0;
}

std::string IcmpEchoError::debug() const {
  switch (kind_) {
    case Kind::EchoRequestPacketCreationFailure: return "EchoRequestPacketCreationFailure";
    case Kind::EchoRequestPacketSendingFailure: return "EchoRequestPacketSendingFailure";
    case Kind::Ipv4PacketConstructionError: return "Ipv4PacketConstructionError";
    case Kind::SocketError: return "SocketError";
    case Kind::IcmpPacketConstructionError: return "IcmpPacketConstructionError";
    case Kind::IcmpEchoReplyConstructionError: return "IcmpEchoReplyConstructionError";
    case Kind::UnableToReceiveResponseError: return "UnableToReceiveResponseError";
    case Kind::ReceivedIncorrectPacketError:
      // Both stored types, expected first and received second, each wrapped as IcmpType, e.g.
      // ReceivedIncorrectPacketError(IcmpType(0), IcmpType(8)).
      return dbg::tuple("ReceivedIncorrectPacketError", {dbg::tuple("IcmpType", {std::to_string(types_[0])}),
                                                         dbg::tuple("IcmpType", {std::to_string(types_[1])})});
    case Kind::ElapsedError: return "ElapsedError";
    case Kind::Unspecified: return dbg::tuple("Unspecified", {dbg::str(text_)});
  }
  return {};
}

// The three construction kinds share code 5; Unspecified and any out-of-range kind give 0.
std::int32_t IcmpEchoError::code() const {
  switch (kind_) {
    case Kind::Unspecified: return 0;
    case Kind::EchoRequestPacketCreationFailure: return 1;
    case Kind::EchoRequestPacketSendingFailure: return 2;
    case Kind::ElapsedError: return 3;
    case Kind::UnableToReceiveResponseError: return 4;
    case Kind::Ipv4PacketConstructionError:
    case Kind::IcmpPacketConstructionError:
    case Kind::IcmpEchoReplyConstructionError: return 5;
    case Kind::ReceivedIncorrectPacketError: return 6;
    case Kind::SocketError: return 7;
  }
  return 0;
}

}  // namespace pal::icmp
