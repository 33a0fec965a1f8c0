// The probes' error types: display texts, debug forms and the reason numbers replies carry.
#include <gtest/gtest.h>

#include "pal/src/dns/dns_error.hpp"
#include "pal/src/icmp/icmp_error.hpp"
#include "pal/src/iperf3/iperf3_error.hpp"

namespace pal {
namespace {

// Row holds the expected display text, debug text and reason number for one error value.
struct Row {
  std::string display;
  std::string debug;
  std::int32_t reason;
};

// expect_rows runs the same three checks on any error type that has display, debug and reason.
template <class E>
void expect_rows(const std::vector<std::pair<E, Row>>& rows) {
  for (const auto& [error, row] : rows) {
    EXPECT_EQ(error.display(), row.display);
    EXPECT_EQ(error.debug(), row.debug);
    // The display text is streamed on a reason mismatch, because the number alone would not show
    // which row failed.
    EXPECT_EQ(error.reason(), row.reason) << row.display;
  }
}

// For ResolveDnsError, an invalid server, an IP given as a domain and a resolution failure all
// carry reason 2. No records carries 3 and timeout carries 4. Timeout has no payload, so its debug
// form is the bare name.
TEST(DnsErrors, ResolveDnsTable) {
  using E = dns::ResolveDnsError;
  expect_rows<E>({
      {E::invalid_server_address("0.0.0.0"),
       {"The server address given was invalid. Server Address: 0.0.0.0", "InvalidServerAddress(\"0.0.0.0\")", 2}},
      {E::domain_name_is_ip_address("::1"), {"Domain name is an IP address: ::1", "DomainNameIsIpAddress(\"::1\")", 2}},
      {E::resolution_error("a.example", "boom"),
       {"Error during dns resolution for a.example - boom", "ResolutionError(\"a.example\", \"boom\")", 2}},
      {E::no_records_returned("b.example"), {"No records returned for target b.example", "NoRecordsReturned(\"b.example\")", 3}},
      {E::timeout(), {"DNS lookup timed out", "Timeout", 4}},
  });
}

// Numbering is per type: a TXT lookup error carries 0, no records 1 and timeout 2. For reverse
// lookups, invalid IP is 0, no PTR 1, timeout 2 and resolution error 3. The same variant name can
// carry different numbers in different types.
TEST(DnsErrors, TxtAndReverseTables) {
  using T = dns::DnsTxtLookupError;
  expect_rows<T>({
      {T::no_records("h"), {"No TXT records found for hostname: h", "NoRecords(\"h\")", 1}},
      {T::timeout("h"), {"DNS TXT lookup timed out for hostname: h", "Timeout(\"h\")", 2}},
      {T::lookup_error("h", "Server failure"), {"Error during DNS TXT lookup for h: Server failure", "LookupError(\"h\", \"Server failure\")", 0}},
  });
  using R = dns::ReverseDnsError;
  expect_rows<R>({
      {R::invalid_ip_address("x"), {"Invalid IP address: x", "InvalidIpAddress(\"x\")", 0}},
      {R::no_ptr_record("10.0.0.1"), {"No PTR record found for IP: 10.0.0.1", "NoPtrRecord(\"10.0.0.1\")", 1}},
      {R::timeout("10.0.0.1"), {"Reverse DNS lookup timed out for IP: 10.0.0.1", "Timeout(\"10.0.0.1\")", 2}},
      {R::resolution_error("10.0.0.1", "e"), {"Error during reverse DNS lookup for 10.0.0.1: e", "ResolutionError(\"10.0.0.1\", \"e\")", 3}},
  });
}

// IcmpPingError exposes failure_reason rather than reason. The parse error takes no argument, and
// its texts are fixed.
TEST(IcmpErrors, PingErrorTable) {
  using E = icmp::IcmpPingError;
  const E parse = E::ip_address_parse_error();
  EXPECT_EQ(parse.display(), "Failed to parse target IP Address: invalid IP address syntax");
  EXPECT_EQ(parse.debug(), "IpAddressParseError(AddrParseError(Ip))");
  EXPECT_EQ(parse.failure_reason(), 2);
  const E io = E::io_error("Network is unreachable");
  EXPECT_EQ(io.display(), "IO Error");  // the payload is not shown
  EXPECT_EQ(io.debug(), "IoError(\"Network is unreachable\")");
  EXPECT_EQ(io.failure_reason(), 1);
  // An unhandled error appends its payload after the fixed prefix, which is matched exactly as
  // written.
  const E other = E::unhandled("Failed to create ICMP client: Operation not permitted");
  EXPECT_EQ(other.display(),
            "An unhandled error occurered while trying to run ICMP pings: Failed to create ICMP client: Operation not permitted");
  EXPECT_EQ(other.failure_reason(), 0);
}

// Three construction kinds share code 5. A wrong reply type gets 6, and unspecified gets 0.
TEST(IcmpErrors, EchoErrorCodes) {
  using K = icmp::IcmpEchoError::Kind;
  const std::vector<std::pair<K, int>> codes = {
      {K::EchoRequestPacketCreationFailure, 1}, {K::EchoRequestPacketSendingFailure, 2}, {K::Ipv4PacketConstructionError, 5},
      {K::SocketError, 7}, {K::IcmpPacketConstructionError, 5}, {K::IcmpEchoReplyConstructionError, 5},
      {K::UnableToReceiveResponseError, 4}, {K::ElapsedError, 3}};
  for (const auto& [kind, code] : codes) EXPECT_EQ(icmp::IcmpEchoError(kind).code(), code);
  EXPECT_EQ(icmp::IcmpEchoError::received_incorrect_packet(0, 8).code(), 6);
  // The two numbers given are printed each wrapped in IcmpType(...), in the order they were
  // passed.
  EXPECT_EQ(icmp::IcmpEchoError::received_incorrect_packet(0, 8).debug(),
            "ReceivedIncorrectPacketError(IcmpType(0), IcmpType(8))");
  EXPECT_EQ(icmp::IcmpEchoError::unspecified("x").code(), 0);
  EXPECT_EQ(icmp::IcmpEchoError(K::ElapsedError).debug(), "ElapsedError");
}

// iperf3_build_error_status maps InvalidConfiguration to INVALID_ARGUMENT and the other two kinds
// to INTERNAL. The message is a fixed prefix for the kind, then ": " and the detail.
TEST(Iperf3Errors, StatusFromError) {
  using E = iperf3::Iperf3Error;
  const auto invalid = iperf3::iperf3_build_error_status({E::Kind::InvalidConfiguration, "target must not be empty"});
  EXPECT_EQ(invalid.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(invalid.error_message(), "invalid configuration: target must not be empty");
  const auto build = iperf3::iperf3_build_error_status({E::Kind::ClientBuild, "no memory"});
  EXPECT_EQ(build.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(build.error_message(), "failed to build iperf3 client: no memory");
  const auto failed = iperf3::iperf3_build_error_status({E::Kind::TestFailed, "unable to connect to server"});
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(failed.error_message(), "iperf3 test failed: unable to connect to server");
}

}  // namespace
}  // namespace pal
