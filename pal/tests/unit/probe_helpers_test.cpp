// The probes' pure helpers: source ports, result texts, iperf3 settings and figures, ICMP replies.
#include <gtest/gtest.h>

#include "pal/src/iperf3/handler.hpp"
#include "pal/src/iperf3/helper_protocol.hpp"
#include "pal/src/iperf3/report.hpp"
#include "pal/src/rpc/utils/icmp_response.hpp"
#include "pal/src/tcp_ping/ping.hpp"
#include "runtime/src/utils/log.hpp"

#include <set>

namespace pal {
namespace {

// Ports run from 49152 to 65534 inclusive, which is 16383 values. Over 200000 draws each value is
// expected about 12 times, so the chance that an endpoint never appears is about e^-12. A range
// off by one at either end therefore fails here.
TEST(TcpPingHelpers, SourcePortsStayInRange) {
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 200000; ++i) {
    const auto p = tcp_ping::random_source_port();
    ASSERT_GE(p, 49152);
    ASSERT_LE(p, 65534);
    seen.insert(p);
  }
  EXPECT_GT(seen.size(), 16000u);  // nearly all 16383 values show up
  EXPECT_TRUE(seen.contains(49152));
  EXPECT_TRUE(seen.contains(65534));
}

// format_results writes one line per item, joined by newlines with no trailing one. A time gives
// "port -> Nms" and an error gives "port - An error occurred: NAME". An error number without a
// name prints as UNSPECIFIED. An item with neither prints "No result present" with no port.
TEST(TcpPingHelpers, FormatResults) {
  std::vector<tarnwick::TcpPing::Item> items(4);
  items[0].set_source_port(50000);
  items[0].set_rtt_ms(12);
  items[1].set_source_port(50001);
  items[1].set_error(tarnwick::TIMEOUT);
  items[2].set_source_port(50002);
  items[2].set_error(static_cast<tarnwick::PingFailureReason>(7));
  items[3].set_source_port(50003);
  EXPECT_EQ(tcp_ping::format_results(items),
            "50000 -> 12ms\n50001 - An error occurred: TIMEOUT\n50002 - An error occurred: UNSPECIFIED\nNo result present");
  EXPECT_EQ(tcp_ping::format_results({}), "");
}

// Only target, protocol and port are set; every other request field keeps its default.
tarnwick::Iperf3::Request iperf_request(std::string target, int protocol, std::uint32_t port) {
  tarnwick::Iperf3::Request r;
  r.set_target(std::move(target));
  r.set_protocol(protocol);
  r.set_port(port);
  return r;
}

// build_client checks target, then port, then protocol, and reports the first failure. So "" with
// protocol 2 and port 0 reports the target. A target of only spaces counts as empty. Port 0 gets
// its own "explicitly provided" text, apart from the over-range text for 70000.
TEST(Iperf3Settings, ChecksInOrderWithExactTexts) {
  struct Case {
    tarnwick::Iperf3::Request request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {iperf_request("   ", 0, 5201), "invalid configuration: target must not be empty"},
      {iperf_request("", 2, 0), "invalid configuration: target must not be empty"},
      {iperf_request("h", 0, 0), "invalid configuration: port must be explicitly provided in range 1..=65535"},
      {iperf_request("h", 0, 70000), "invalid configuration: port must be in range 1..=65535"},
      {iperf_request("h", 2, 5201), "invalid configuration: invalid protocol"},
      {iperf_request("h", -1, 5201), "invalid configuration: invalid protocol"},
  };
  for (const auto& c : cases) {
    // build_client returns settings or an error, and the error is turned into a gRPC status the
    // same way a reply would be.
    auto s = iperf3::build_client(c.request);
    ASSERT_FALSE(s);
    const auto status = iperf3::iperf3_build_error_status(s.error());
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

// The host is trimmed of spaces and tabs, and protocol 1 selects UDP. Bandwidth is Mbps times
// 1'000'000, so 250 gives 250'000'000. The window is kbytes times 1024: 3'000'000 gives
// 3'072'000'000, which is above the 32-bit signed maximum and is held at 2147483647.
TEST(Iperf3Settings, ValuesFromTheRequest) {
  auto r = iperf_request("  10.0.0.5 \t", 1, 5201);
  r.set_reverse(true);
  r.set_max_bandwidth_mbps(250);
  r.set_window_size_kbytes(3'000'000);
  r.set_duration(3);
  r.set_parallel_streams(2);
  const auto s = iperf3::build_client(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->host, "10.0.0.5");
  EXPECT_TRUE(s->udp);
  EXPECT_TRUE(s->reverse);
  EXPECT_EQ(s->bandwidth_bps, 250'000'000u);
  EXPECT_EQ(s->window_bytes, 2147483647);
  EXPECT_EQ(s->duration, 3u);
  EXPECT_EQ(s->parallel_streams, 2u);
  // 64 kbytes gives 65536 bytes. A bandwidth or duration of zero is left unset rather than passed
  // as zero.
  r.set_window_size_kbytes(64);
  r.set_max_bandwidth_mbps(0);
  r.set_duration(0);
  const auto t = iperf3::build_client(r);
  EXPECT_EQ(t->window_bytes, 65536);
  EXPECT_FALSE(t->bandwidth_bps);
  EXPECT_FALSE(t->duration);
}

TEST(Iperf3Figures, ForwardUsesTheRequestedDuration) {
  auto r = iperf_request("h", 0, 5201);
  // Upload speed is sent bytes times 8 over the duration: 12'500'000 × 8 / 10 = 10'000'000. The
  // measured 10.7 s is still reported as the elapsed time.
  const auto reply = iperf3::build_response({{12'500'000, 0.0, 10.7}}, r, "text");
  EXPECT_EQ(reply.upload_speed_bps(), 10'000'000u);  // 10 s assumed, whatever was measured
  EXPECT_EQ(reply.tx_bytes(), 12'500'000u);
  EXPECT_EQ(reply.rx_bytes(), 0u);
  EXPECT_FLOAT_EQ(reply.elapsed_time_seconds(), 10.7f);
  EXPECT_EQ(reply.stdout(), "text");
}

// In reverse mode, received bytes are summed over streams to 10'000'000. The elapsed time is the
// longest stream's, 5.0 s, and the speed is 10'000'000 × 8 / 5 = 16'000'000.
TEST(Iperf3Figures, ReverseUsesTheLongestStream) {
  auto r = iperf_request("h", 0, 5201);
  r.set_reverse(true);
  const auto reply = iperf3::build_response({{5'000'000, 0.0, 4.0}, {5'000'000, 0.0, 5.0}}, r, "");
  EXPECT_EQ(reply.rx_bytes(), 10'000'000u);
  EXPECT_EQ(reply.download_speed_bps(), 16'000'000u);
  EXPECT_FLOAT_EQ(reply.elapsed_time_seconds(), 5.0f);
  EXPECT_EQ(reply.upload_speed_bps(), 0u);
  // With no streams, speed and elapsed time both come out 0 rather than dividing by zero.
  const auto none = iperf3::build_response({}, r, "");
  EXPECT_EQ(none.download_speed_bps(), 0u);
  EXPECT_EQ(none.elapsed_time_seconds(), 0.0f);
}

TEST(Iperf3Report, UnitsAndModeHeaders) {
  // Bytes use binary units, so 3.35e9 / 2^30 ≈ 3.12 GBytes. Bits use decimal units, so 26.8e9 is
  // 26.8 Gbits. The 950 Mbits case shows the number padded on the left to a fixed width.
  EXPECT_EQ(iperf3::format_bytes(3.35e9), "3.12 GBytes");
  EXPECT_EQ(iperf3::format_bits(26.8e9), "26.8 Gbits");
  EXPECT_EQ(iperf3::format_bits(950e6), " 950 Mbits");
  const auto doc = nlohmann::json::parse(R"({"start":{"connecting_to":{"host":"h","port":5201}},"intervals":[],"end":{"streams":[]}})");
  // The TCP header ends with retransmit and congestion-window columns, and the UDP header with
  // jitter and loss columns. The reverse header has neither and adds a line naming the sending
  // host.
  EXPECT_NE(iperf3::render_report(doc, false, false).find("Bitrate         Retr  Cwnd\n"), std::string::npos);
  EXPECT_NE(iperf3::render_report(doc, true, false).find("Jitter    Lost/Total Datagrams\n"), std::string::npos);
  const auto reverse = iperf3::render_report(doc, false, true);
  EXPECT_NE(reverse.find("[ ID] Interval           Transfer     Bitrate\n"), std::string::npos);
  EXPECT_NE(reverse.find("Reverse mode, remote host h is sending"), std::string::npos);
}

// What the helper sends back is read as a hostile helper would write it: an error text is kept to
// 1 KiB, never cut inside a character, and a report that is not UTF-8 is not one.
TEST(Iperf3HelperOutcome, LongErrorsAreCutAndReportsMustBeUtf8) {
  using iperf3::RunFailure;
  // "x" then two-byte characters: byte 1024 is the second of one, so the cut keeps 1023 bytes.
  std::string huge = "x";
  while (huge.size() < iperf3::kReportLimit - 16) huge += "\xc3\xa9";
  // Each failure status is tried with the same oversized text, which is one "x" followed by
  // two-byte characters until it nears kReportLimit.
  for (const auto& [status, failure] : {std::pair{"test", RunFailure::Test}, std::pair{"capture-start", RunFailure::CaptureStart},
                                        std::pair{"capture-read", RunFailure::CaptureRead}}) {
    SCOPED_TRACE(status);
    // The outcome's first line names the status, and everything after the first newline is the
    // error text.
    const auto cut = iperf3::decode_outcome(status + std::string("\n") + huge);
    // decode_outcome yields something that tests true when the input could be read. Its inner
    // value is false for a failure and true for a report, so cut && !*cut means a readable
    // failure.
    ASSERT_TRUE(cut && !*cut);
    EXPECT_EQ(cut->error().failure, failure);
    EXPECT_EQ(cut->error().text.size(), 1023u + 6u);  // compared whole only when short: a failure here prints it
    // 1023 kept bytes plus the 6-byte " [cut]" marker give the length checked above.
    EXPECT_TRUE(cut->error().text == huge.substr(0, 1023) + " [cut]");
    const std::string limit = huge.substr(0, 1023) + "y";  // 1024 bytes: kept whole
    const auto whole = iperf3::decode_outcome(status + std::string("\n") + limit);
    ASSERT_TRUE(whole && !*whole);
    EXPECT_EQ(whole->error().text, limit);
  }

  // A successful outcome is "ok", a stream count, one line of three numbers per stream, then the
  // report text. A report that is not valid UTF-8 turns the whole outcome into a CaptureRead
  // failure.
  for (const std::string report : {"\xff", "ok \xc3", "\xed\xa0\x80"}) {  // stray byte, cut character, surrogate
    const auto bad = iperf3::decode_outcome("ok\n1\n100 0 1\n" + report);
    ASSERT_TRUE(bad && !*bad);
    EXPECT_EQ(bad->error().failure, RunFailure::CaptureRead);
    EXPECT_EQ(bad->error().text, "stream did not contain valid UTF-8");
  }
  const auto good = iperf3::decode_outcome("ok\n1\n100 0 1\n[ ID] \xc3\xa9\n");
  ASSERT_TRUE(good && *good);
  EXPECT_EQ((*good)->report, "[ ID] \xc3\xa9\n");
  ASSERT_EQ((*good)->streams.size(), 1u);
  EXPECT_EQ((*good)->streams[0].bytes, 100u);
}

// icmp_ping_response counts items with a time as received and items with an error as dropped. The
// sent count is the number passed in, here 2.
TEST(IcmpReply, ItemsCountersAndFailures) {
  icmp::PingResult result;
  icmp::PingItem ok;
  // The reply keeps only the low 32 bits of the byte count, so 2^32 + 40 becomes 40.
  ok.byte_count = (1ull << 32) + 40;
  ok.ip_address = asio::ip::make_address("2001:DB8:0:0:0:0:0:1");
  ok.icmp_sequence = 0;
  ok.ttl = 0;
  ok.result = std::chrono::microseconds(900);  // under 1 ms: 0, still set
  icmp::PingItem lost;
  lost.byte_count = 32;
  lost.ip_address = ok.ip_address;
  lost.icmp_sequence = 1;
  // ElapsedError shows up in the reply item as error 3. The lost item, whose ttl was never set,
  // reports 255.
  lost.result = icmp::IcmpEchoError(icmp::IcmpEchoError::Kind::ElapsedError);
  result.items = {ok, lost};
  tarnwick::IcmpPing::Response reply;
  rpc::utils::icmp_ping_response(result, 2, reply);
  ASSERT_TRUE(reply.has_success());
  const auto& s = reply.success();
  EXPECT_EQ(s.mtr_received_packets(), 1u);
  EXPECT_EQ(s.mtr_dropped_packets(), 1u);
  EXPECT_EQ(s.mtr_sent_packets(), 2u);
  EXPECT_EQ(s.items(0).byte_count(), 40u);
  EXPECT_EQ(s.items(0).ip_address(), "2001:db8::1");
  EXPECT_TRUE(s.items(0).has_rtt_ms());
  EXPECT_EQ(s.items(0).rtt_ms(), 0u);
  EXPECT_EQ(s.items(1).error(), 3);
  EXPECT_EQ(s.items(1).ttl(), 255u);

  // Capture records log events emitted while it exists, so the checks below can look for the error
  // event.
  tarnwick::log::Capture capture;
  tarnwick::IcmpPing::Response empty;
  // An empty result with count 0 still becomes a failure with reason 0, and no error event is
  // logged for it.
  rpc::utils::icmp_ping_response(icmp::PingResult{}, 0, empty);
  EXPECT_EQ(empty.failure().failure_reason(), 0);
  EXPECT_TRUE(capture.with_message("Error while performing IcmpPing").empty());
  tarnwick::IcmpPing::Response failed;
  // A failed ping becomes a failure reply carrying the error's failure_reason, 2 here. It logs
  // exactly one event under the target pal::rpc::utils, with the error's debug text in its error
  // field.
  rpc::utils::icmp_ping_response(std::unexpected(icmp::IcmpPingError::ip_address_parse_error()), 3, failed);
  EXPECT_EQ(failed.failure().failure_reason(), 2);
  const auto events = capture.with_message("Error while performing IcmpPing");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "pal::rpc::utils");
  EXPECT_EQ(*events[0].field("error"), "IpAddressParseError(AddrParseError(Ip))");
}

// The request count is wider than 16 bits. ping_config sets the count to 0 and logs one warning,
// rather than letting 65537 wrap to 1; 65535 passes through unchanged.
TEST(IcmpReply, CountAboveSixteenBitsIsNotWrapped) {
  tarnwick::log::Capture capture;
  tarnwick::IcmpPing::Request r;
  r.set_target("127.0.0.1");
  r.set_count(65537);  // would wrap to one echo
  EXPECT_EQ(rpc::utils::ping_config(r).count, 0);
  EXPECT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].level, tarnwick::log::Level::Warn);
  r.set_count(65535);
  EXPECT_EQ(rpc::utils::ping_config(r).count, 65535);
}

}  // namespace
}  // namespace pal
