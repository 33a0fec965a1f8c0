/*
 * Turns OS error codes into an error kind and text, and gives each library error type two
 * renderings: display() builds the sentence shown to a user, debug_text() a structured form built
 * with the debug-text helpers. An IoError nests inside a VantrelError, and a StrategyError holds
 * one of four alternatives in a variant; both render by calling the inner value's own method and
 * adding their own prefix or wrapper.
 */
#include "vantrel/lib/src/error.hpp"

#include <cerrno>
#include <cstring>

#include "runtime/src/utils/debug_text.hpp"

namespace vantrel {

namespace {

namespace dbg = tarnwick::debug;

// Several codes share a kind (ENOENT, ENODEV and ENXIO all become NotFound); any code not listed
// becomes Other.
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINTR: return IoErrorKind::Interrupted;
    default: return IoErrorKind::Other;
  }
}

// Indexed by the numeric value of VantrelError's kind, so the entries must stay in the order of
// that enum's members.
constexpr std::string_view kVantrelErrorNames[] = {
    "InvalidPort",   "InvalidAddress", "NetworkInterfaceNotFound", "MissingRequiredInterface",
    "UnsupportedNetworkInterface", "NetworkOperationFailed", "IoError", "Ipv4ParseError",
    "Ipv6ParseError", "IcmpParseError", "UdpParseError", "TcpParseError"};

}  // namespace

IoError IoError::from_os(int code) {
  // For code 13 the message is strerror(13)'s text followed by " (os error 13)", and the code
  // itself is kept alongside it.
  return {kind_of_errno(code), std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")", code};
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::Interrupted: return "Interrupted";
    // Other leaves the switch and takes the return below, as does any value outside the enum.
    case IoErrorKind::Other: break;
  }
  return "Other";
}

std::string IoError::debug_text() const {
  // A nonzero OS code selects the Os form, whose message is read again from strerror, so text a
  // caller inserted into message does not appear here.
  if (os_code != 0) {
    return dbg::Struct("Os")
        .field("code", std::to_string(os_code))
        .field("kind", io_error_kind_name(kind))
        .field("message", dbg::str(std::strerror(os_code)))
        .finish();
  }
  return dbg::Struct("Custom").field("kind", io_error_kind_name(kind)).field("error", dbg::str(message)).finish();
}

std::string VantrelError::display() const {
  switch (kind) {
    case Kind::InvalidPort: return "Invalid port specified: " + text;
    case Kind::InvalidAddress: return "Invalid address specified: " + text;
    case Kind::NetworkInterfaceNotFound: return "Network interface not found: " + text;
    case Kind::MissingRequiredInterface:
      // This kind renders its strategy field; text is not used.
      return "Network interface is required when using strategy: " + std::string(strategy_name(strategy));
    case Kind::UnsupportedNetworkInterface: return "Unsupported network interface type: " + text;
    case Kind::NetworkOperationFailed: return "Network operation failed: " + text;
    case Kind::IoError: return "IO error: " + io.display();
    case Kind::Ipv4ParseError: return "Failed to parse IPv4 packet";
    case Kind::Ipv6ParseError: return "Failed to parse IPv6 packet";
    case Kind::IcmpParseError: return "Failed to parse ICMP packet";
    case Kind::UdpParseError: return "Failed to parse UDP packet";
    case Kind::TcpParseError: return "Failed to parse TCP packet";
  }
  // Reached only for a kind value outside the enum, which yields an empty string.
  return {};
}

std::string VantrelError::debug_text() const {
  // The name is looked up before the switch, so every kind needs its entry in the table above.
  std::string_view name = kVantrelErrorNames[static_cast<int>(kind)];
  switch (kind) {
    case Kind::InvalidPort:
    case Kind::InvalidAddress:
    case Kind::NetworkInterfaceNotFound:
    case Kind::UnsupportedNetworkInterface:
    case Kind::NetworkOperationFailed: return dbg::tuple(name, {dbg::str(text)});
    // The strategy name goes in unquoted, unlike text, which dbg::str wraps.
    case Kind::MissingRequiredInterface: return dbg::tuple(name, {std::string(strategy_name(strategy))});
    case Kind::IoError: return dbg::tuple(name, {io.debug_text()});
    // The parse-error kinds carry no payload, so their name alone is the whole form.
    default: return std::string(name);
  }
}

std::string ProgrammingError::display() const { return "Unexpected internal error: " + text; }
std::string ProgrammingError::debug_text() const { return dbg::tuple("UnexpectedError", {dbg::str(text)}); }

std::string StrategyError::display() const {
  struct Visitor {
    std::string operator()(const VantrelError& e) const { return "Operational error: " + e.display(); }
    std::string operator()(const ProgrammingError& e) const { return "Programming error: " + e.display(); }
    std::string operator()(const UnsupportedStrategy& e) const {
      return "Strategy " + std::string(strategy_name(e.strategy)) + " is not supported on " + e.platform;
    }
    std::string operator()(const UnsupportedProtocolForStrategy& e) const {
      return "Protocol " + std::string(protocol_name(e.protocol)) + " is not supported by strategy " +
             std::string(strategy_name(e.strategy));
    }
  };
  // std::visit picks the overload matching whichever alternative the variant holds; an alternative
  // without an overload would not compile.
  return std::visit(Visitor{}, value);
}

std::string StrategyError::debug_text() const {
  struct Visitor {
    // The inner error's own debug form is nested inside the wrapper, so an IoError inside a
    // VantrelError inside here renders three levels deep.
    std::string operator()(const VantrelError& e) const { return dbg::tuple("Operational", {e.debug_text()}); }
    std::string operator()(const ProgrammingError& e) const { return dbg::tuple("Programming", {e.debug_text()}); }
    std::string operator()(const UnsupportedStrategy& e) const {
      return dbg::Struct("UnsupportedStrategy")
          .field("strategy", strategy_name(e.strategy))
          .field("platform", dbg::str(e.platform))
          .finish();
    }
    std::string operator()(const UnsupportedProtocolForStrategy& e) const {
      return dbg::Struct("UnsupportedProtocolForStrategy")
          .field("protocol", protocol_name(e.protocol))
          .field("strategy", strategy_name(e.strategy))
          .finish();
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace vantrel
