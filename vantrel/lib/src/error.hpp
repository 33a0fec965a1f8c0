// How a trace fails. Every step returns a StrategyError: an operational failure (something about the
// network, the interface or the request), a programming failure (a state the library should never
// reach), or a strategy this platform does not serve. Their display texts chain, so the service can
// report any failure by its display text alone.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "vantrel/lib/src/vantrel_types.hpp"

namespace vantrel {

// An operating-system I/O failure as the datalink facility reports it: a kind, for callers that
// decide by it, and the text shown to the user.
enum class IoErrorKind { Other, NotFound, PermissionDenied, InvalidInput, TimedOut, WouldBlock, Interrupted };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  int os_code = 0;  // the errno it came from; 0 for an error of our own text

  // The system's message for errno `code` and " (os error N)", with the kind that code stands for.
  static IoError from_os(int code);
  static IoError custom(IoErrorKind kind, std::string message) { return {kind, std::move(message), 0}; }
  const std::string& display() const { return message; }
  // `Os { code: 1, kind: PermissionDenied, message: "Operation not permitted" }` or
  // `Custom { kind: TimedOut, error: "ARP resolution failed: ..." }`.
  std::string debug_text() const;
  bool operator==(const IoError&) const = default;
};

std::string_view io_error_kind_name(IoErrorKind kind);

// The operational failures.
struct VantrelError {
  enum class Kind {
    InvalidPort,
    InvalidAddress,
    NetworkInterfaceNotFound,
    MissingRequiredInterface,
    UnsupportedNetworkInterface,
    NetworkOperationFailed,
    IoError,
    Ipv4ParseError,
    Ipv6ParseError,
    IcmpParseError,
    UdpParseError,
    TcpParseError,
  };
  Kind kind = Kind::NetworkOperationFailed;
  std::string text;                                      // the kinds that carry a text
  VantrelStrategy strategy = VantrelStrategy::Injection;  // MissingRequiredInterface
  IoError io;                                            // IoError

  static VantrelError invalid_port(std::string text) { return make(Kind::InvalidPort, std::move(text)); }
  static VantrelError invalid_address(std::string text) { return make(Kind::InvalidAddress, std::move(text)); }
  static VantrelError network_interface_not_found(std::string name) {
    return make(Kind::NetworkInterfaceNotFound, std::move(name));
  }
  static VantrelError missing_required_interface(VantrelStrategy s) {
    VantrelError e = make(Kind::MissingRequiredInterface, {});
    e.strategy = s;
    return e;
  }
  static VantrelError unsupported_network_interface(std::string text) {
    return make(Kind::UnsupportedNetworkInterface, std::move(text));
  }
  static VantrelError network_operation_failed(std::string text) {
    return make(Kind::NetworkOperationFailed, std::move(text));
  }
  static VantrelError io_error(IoError io) {
    VantrelError e = make(Kind::IoError, {});
    e.io = std::move(io);
    return e;
  }
  static VantrelError of(Kind k) { return make(k, {}); }  // the parse failures, which carry nothing
  static VantrelError make(Kind k, std::string text) {
    VantrelError e;
    e.kind = k;
    e.text = std::move(text);
    return e;
  }

  // "Invalid port specified: sport", "Failed to parse IPv4 packet", ...
  std::string display() const;
  // `InvalidPort("sport")`, `IcmpParseError`, `IoError(Custom { kind: TimedOut, error: "..." })`
  std::string debug_text() const;
  bool operator==(const VantrelError&) const = default;
};

// The one programming failure: a state that marks a defect.
struct ProgrammingError {
  std::string text;
  std::string display() const;     // "Unexpected internal error: " + text
  std::string debug_text() const;  // `UnexpectedError("...")`
  bool operator==(const ProgrammingError&) const = default;
};

struct UnsupportedStrategy {
  VantrelStrategy strategy = VantrelStrategy::Socket;
  std::string platform;
  bool operator==(const UnsupportedStrategy&) const = default;
};

struct UnsupportedProtocolForStrategy {
  VantrelProtocol protocol = VantrelProtocol::Icmp;
  VantrelStrategy strategy = VantrelStrategy::Socket;
  bool operator==(const UnsupportedProtocolForStrategy&) const = default;
};

// The platform word in UnsupportedStrategy.
inline constexpr std::string_view kPlatform = "windows";

struct StrategyError {
  std::variant<VantrelError, ProgrammingError, UnsupportedStrategy, UnsupportedProtocolForStrategy> value;

  static StrategyError operational(VantrelError e) { return {std::move(e)}; }
  static StrategyError programming(std::string text) { return {ProgrammingError{std::move(text)}}; }
  static StrategyError unsupported_strategy(VantrelStrategy s) {
    return {UnsupportedStrategy{s, std::string(kPlatform)}};
  }

  // "Operational error: …", "Programming error: Unexpected internal error: …", or the whole sentence
  // "Strategy Socket is not supported on windows".
  std::string display() const;
  // `Operational(IcmpParseError)`, `Programming(UnexpectedError("..."))`, ...
  std::string debug_text() const;
  bool operator==(const StrategyError&) const = default;
};

template <class T>
using Result = std::expected<T, StrategyError>;

}  // namespace vantrel
