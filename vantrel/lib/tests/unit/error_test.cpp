// The display and debug texts of the trace errors, which reach the user through the service.
#include <gtest/gtest.h>

#include <cerrno>

#include "vantrel/lib/src/error.hpp"

namespace vantrel::error_test {
namespace {

using K = VantrelError::Kind;

// Checks, for each row of one table, that a StrategyError renders both its user-facing display
// text and its nested debug text. The rows cover an operational error wrapping each VantrelError
// kind used here, including an IoError built from a kind and message and one built from an OS
// code, a programming error, the unsupported-strategy error with its platform, and the
// protocol-strategy mismatch. Display texts chain a fixed prefix per layer onto the inner message,
// while debug texts nest variant names with quoted string fields.
TEST(StrategyError, DisplayTexts) {
  // Each row pairs an error with the exact strings expected from it, so covering a new variant
  // means adding one row here.
  const struct {
    StrategyError error;
    // Compared with ==, so the expected texts must match byte for byte, including spaces and the
    // braces of the struct-like debug form.
    const char* display;
    const char* debug;
  } cases[] = {
      {StrategyError::operational(VantrelError::invalid_port("sport")), "Operational error: Invalid port specified: sport",
       R"(Operational(InvalidPort("sport")))"},
      {StrategyError::operational(VantrelError::invalid_address("x")), "Operational error: Invalid address specified: x",
       R"(Operational(InvalidAddress("x")))"},
      {StrategyError::operational(VantrelError::network_interface_not_found("eth9")),
       "Operational error: Network interface not found: eth9", R"(Operational(NetworkInterfaceNotFound("eth9")))"},
      {StrategyError::operational(VantrelError::missing_required_interface(VantrelStrategy::Injection)),
       "Operational error: Network interface is required when using strategy: Injection",
       "Operational(MissingRequiredInterface(Injection))"},
      {StrategyError::operational(VantrelError::unsupported_network_interface("tun")),
       "Operational error: Unsupported network interface type: tun", R"(Operational(UnsupportedNetworkInterface("tun")))"},
      {StrategyError::operational(VantrelError::network_operation_failed("Failed to send packet: channel returned None")),
       "Operational error: Network operation failed: Failed to send packet: channel returned None",
       R"(Operational(NetworkOperationFailed("Failed to send packet: channel returned None")))"},
      {StrategyError::operational(VantrelError::io_error(
           IoError::custom(IoErrorKind::TimedOut, "ARP resolution failed: timeout after 10s"))),
       "Operational error: IO error: ARP resolution failed: timeout after 10s",
       R"(Operational(IoError(Custom { kind: TimedOut, error: "ARP resolution failed: timeout after 10s" })))"},
      {StrategyError::operational(VantrelError::io_error(IoError::from_os(EPERM))),
       "Operational error: IO error: Operation not permitted (os error 1)",
       R"(Operational(IoError(Os { code: 1, kind: PermissionDenied, message: "Operation not permitted" })))"},
      {StrategyError::operational(VantrelError::of(K::Ipv4ParseError)), "Operational error: Failed to parse IPv4 packet",
       "Operational(Ipv4ParseError)"},
      {StrategyError::operational(VantrelError::of(K::Ipv6ParseError)), "Operational error: Failed to parse IPv6 packet",
       "Operational(Ipv6ParseError)"},
      {StrategyError::operational(VantrelError::of(K::IcmpParseError)), "Operational error: Failed to parse ICMP packet",
       "Operational(IcmpParseError)"},
      {StrategyError::operational(VantrelError::of(K::UdpParseError)), "Operational error: Failed to parse UDP packet",
       "Operational(UdpParseError)"},
      {StrategyError::operational(VantrelError::of(K::TcpParseError)), "Operational error: Failed to parse TCP packet",
       "Operational(TcpParseError)"},
      {StrategyError::programming("Sent packet without sent time"),
       "Programming error: Unexpected internal error: Sent packet without sent time",
       R"(Programming(UnexpectedError("Sent packet without sent time")))"},
      {StrategyError::unsupported_strategy(VantrelStrategy::Socket), "Strategy Socket is not supported on windows",
       R"(UnsupportedStrategy { strategy: Socket, platform: "windows" })"},
      {StrategyError::unsupported_strategy(VantrelStrategy::RecvMsg), "Strategy RecvMsg is not supported on windows",
       R"(UnsupportedStrategy { strategy: RecvMsg, platform: "windows" })"},
      {StrategyError{UnsupportedProtocolForStrategy{VantrelProtocol::Tcp, VantrelStrategy::RecvMsg}},
       "Protocol Tcp is not supported by strategy RecvMsg",
       "UnsupportedProtocolForStrategy { protocol: Tcp, strategy: RecvMsg }"},
  };
  // EXPECT is used rather than ASSERT, so one mismatch is reported and the loop still checks the
  // remaining rows.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // In the EPERM row the display shows only the OS message with "(os error 1)", while the debug
    // text spells out code, kind PermissionDenied and message as separate fields.
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
}

}  // namespace
}  // namespace vantrel::error_test
