// The failures of an ICMP ping: of the whole run (`IcmpPingError`) and of one echo (`IcmpEchoError`).
#pragma once

#include <cstdint>
#include <string>

namespace pal::icmp {

// A whole-run failure, built only through the three factories because the constructor is private;
// text_ stays empty for the parse error.
class IcmpPingError {
 public:
  enum class Kind { IpAddressParseError, IoError, Unhandled };

  // The target text was no IP address literal.
  static IcmpPingError ip_address_parse_error() { return {Kind::IpAddressParseError, {}}; }
  static IcmpPingError io_error(std::string text) { return {Kind::IoError, std::move(text)}; }
  static IcmpPingError unhandled(std::string text) { return {Kind::Unhandled, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;
  std::string debug() const;
  // The `failure_reason` of the reply.
  std::int32_t failure_reason() const;

 private:
  IcmpPingError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The failure of one echo; only the two factories fill the extra data, and the plain constructor
// leaves types_ zero and text_ empty.
class IcmpEchoError {
 public:
  enum class Kind {
    EchoRequestPacketCreationFailure,
    EchoRequestPacketSendingFailure,
    Ipv4PacketConstructionError,
    SocketError,
    IcmpPacketConstructionError,
    IcmpEchoReplyConstructionError,
    UnableToReceiveResponseError,
    ReceivedIncorrectPacketError,
    ElapsedError,
    Unspecified,
  };

  explicit IcmpEchoError(Kind kind) : kind_(kind) {}
  // types_ keeps expected first and received second, the order in which debug prints them.
  static IcmpEchoError received_incorrect_packet(std::uint8_t expected, std::uint8_t received) {
    IcmpEchoError e(Kind::ReceivedIncorrectPacketError);
    e.types_[0] = expected;
    e.types_[1] = received;
    return e;
  }
  static IcmpEchoError unspecified(std::string text) {
    IcmpEchoError e(Kind::Unspecified);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  std::string debug() const;
  // The item's `failure_code`.
  std::int32_t code() const;

 private:
  Kind kind_;
  // Meaningful only for ReceivedIncorrectPacketError.
  std::uint8_t types_[2] = {0, 0};
  // Set only by unspecified; debug prints it for that kind alone.
  std::string text_;
};

}  // namespace pal::icmp
