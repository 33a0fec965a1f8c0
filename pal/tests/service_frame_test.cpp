// The Pal service's frame: the method table, the status rule, the AP-scan switch and the four
// handlers that need no measurement, run in-process as the server runs them.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <string>
#include <vector>

#include "pal/src/ap_scan/ap_scan_switch.hpp"
#include "pal/src/rpc/server/pal_server.hpp"
#include "pal/src/rpc/service/pal_service.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::rpc::service {
namespace {

// Runs one handler to its end on an io_context, as the server does.
template <class Reply, class Message>
Response<Reply> run(asio::awaitable<Response<Reply>> (PalService::*method)(Request<Message>) const,
                    Request<Message> request) {
  // A one-thread pool serves as the blocking executor; the handler itself runs on the io_context
  // below.
  asio::thread_pool blocking(1);
  PalService service(blocking.get_executor());
  asio::io_context io;
  auto future = asio::co_spawn(io, (service.*method)(std::move(request)), asio::use_future);
  // run() returns once the single coroutine completes, so the future is ready by the time get() is
  // called.
  io.run();
  return future.get();
}

// The bearer value must later be hidden from logs; IcmpTraceroute checks that "0123abcd" never
// appears.
Metadata with_token() {
  return Metadata{{{"authorization", "Bearer 0123abcd"}, {"user-agent", "grpc-c++/1.51.1"}}};
}

// The switch is process-wide, and this test relies on finding it enabled. Both this test and the
// next end with scans enabled.
TEST(ApScanSwitch, StartsEnabledAndKeepsTheLastValue) {
  EXPECT_TRUE(ap_scan::ap_scans_enabled());
  tarnwick::log::Capture capture;
  ap_scan::disable_ap_scans();
  ap_scan::disable_ap_scans();
  EXPECT_FALSE(ap_scan::ap_scans_enabled());
  ap_scan::enable_ap_scans();
  ap_scan::enable_ap_scans();
  EXPECT_TRUE(ap_scan::ap_scans_enabled());
  // Repeated calls with the same value still log each time: two disables and two enables give two
  // messages of each.
  auto disabling = capture.with_message("DISABLING AP SCANS");
  auto enabling = capture.with_message("ENABLING AP SCANS");
  ASSERT_EQ(disabling.size(), 2u);
  ASSERT_EQ(enabling.size(), 2u);
  EXPECT_EQ(enabling[0].level, tarnwick::log::Level::Info);
  EXPECT_EQ(enabling[0].target, "pal::ap_scan::common");
}

// The handlers flip the same global switch as direct calls do, and each logs one Trace event.
TEST(ApScanHandlers, SetTheSwitchAndReplyEmpty) {
  tarnwick::log::Capture capture;
  auto off = run(&PalService::disable_ap_scan, Request<Empty>{with_token(), Empty()});
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(ap_scan::ap_scans_enabled());
  auto on = run(&PalService::enable_ap_scan, Request<Empty>{with_token(), Empty()});
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(ap_scan::ap_scans_enabled());
  for (const char* message : {"Received disable ap scans request", "Received enable ap scans request"}) {
    auto events = capture.with_message(message);
    ASSERT_EQ(events.size(), 1u) << message;
    EXPECT_EQ(events[0].level, tarnwick::log::Level::Trace);
    EXPECT_EQ(events[0].target, "pal::rpc::service");
  }
}

TEST(IcmpTraceroute, AnswersAnEmptyListWhateverTheRequest) {
  struct Case {
    std::string target;
    std::uint32_t hops;
    std::uint32_t packetsize;
  };
  // The cases cover empty input and extremes: 4294967295 is the largest uint32, and 1u << 30 is
  // 1073741824.
  for (const Case& c : std::vector<Case>{{"", 0, 0}, {"192.0.2.1", 30, 64}, {"example.test", 4294967295u, 1u << 30}}) {
    tarnwick::IcmpTracerouteRequest message;
    message.set_target(c.target);
    message.set_hops(c.hops);
    message.set_packetsize(c.packetsize);
    tarnwick::log::Capture capture;
    auto reply = run(&PalService::icmp_traceroute, Request<tarnwick::IcmpTracerouteRequest>{with_token(), message});
    ASSERT_TRUE(reply.has_value()) << c.target;
    EXPECT_EQ(reply->items_size(), 0);
    auto events = capture.events();
    // Exactly one event is logged: the request's debug form, with the authorization header shown
    // as Sensitive.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, tarnwick::log::Level::Trace);
    EXPECT_EQ(events[0].target, "pal::rpc::service");
    EXPECT_TRUE(events[0].message.starts_with(
        "Received ICMP Tracertoue request: Request { metadata: MetadataMap { headers: {\"authorization\": Sensitive, "
        "\"user-agent\": \"grpc-c++/1.51.1\"} }, message: IcmpTracerouteRequest {"))
        << events[0].message;
    EXPECT_EQ(events[0].message.find("0123abcd"), std::string::npos);
  }
}

TEST(SslGetCertInfo, AnswersTheUnimplementedErrorArmWithoutLogging) {
  // Port 70000 is larger than any TCP port yet must be accepted unchanged, like the empty host.
  for (auto [host, port] : std::vector<std::pair<std::string, std::uint32_t>>{{"", 0}, {"example.test", 443}, {"::1", 70000}}) {
    tarnwick::SslGetCertInfoRequest message;
    message.set_host(host);
    message.set_port(port);
    tarnwick::log::Capture capture;
    // No metadata is passed, and the reply must still be the failure arm.
    auto reply = run(&PalService::ssl_get_cert_info, Request<tarnwick::SslGetCertInfoRequest>{{}, message});
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->has_failure());
    EXPECT_EQ(reply->failure().message(), "Unimplemented");
    // Field 6, the error arm, with its one text.
    EXPECT_EQ(tarnwick_rpc::encode(*reply), std::string("\x32\x0f\x0a\x0dUnimplemented"));
    // Unlike the other handlers, this one logs nothing.
    EXPECT_TRUE(capture.events().empty());
  }
}

// An error value becomes status 2 with its display text exactly, whatever family it comes from.
TEST(StatusRule, ErrorValueBecomesUnknownWithItsDisplayText) {
  // The list mixes error families with an empty string and non-ASCII text. Each must come back
  // byte for byte, with status 2 (UNKNOWN) and no details.
  for (const char* display : {
           "There was an error when trying to read the DHCP lease file: Access is denied.",
           "There was a vornhelm unexpected error : pipe closed",
           "Wifi channel 196 not in supported network bands",
           "Failed to get Association Result",
           "There was an unhandled error while trying to retrieve system activity: Blocking task failed while collecting system activity: panicked",
           "IO Error",
           "Vornhelm is not installed",
           "OS command program failure - Windows API Error -> 5",
           "",
           "percent % and \"quotes\" and ünïcode stay as they are",
       }) {
    grpc::Status status = status_from_error_text(display);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << display;
    EXPECT_EQ(status.error_message(), display);
    EXPECT_TRUE(status.error_details().empty());
  }
}

TEST(PalMethodTable, MatchesEveryMethodPathExactly) {
  asio::thread_pool blocking(1);
  // The table is built from a shared const PalService, so every entry in it refers to that one
  // service.
  auto table = server::pal_service_table(std::make_shared<const PalService>(blocking.get_executor()));
  // The names are kept exactly as registered, mixed casing included ("endPcap",
  // "GetDHCPLeaseInfo").
  const std::vector<std::string> methods = {
      "Curl", "ApScan", "Iperf3", "TcpPing", "Request", "endPcap", "IcmpPing", "startPcap", "ResolveDns",
      "ReverseDns", "DnsTxtLookup", "EnableApScan", "DisableApScan", "GetRoamEvents", "IcmpTraceroute",
      "SslGetCertInfo", "GetWifiContext", "getPcapBetween", "PathObservation", "GetDHCPLeaseInfo",
      "GetSystemActivity", "GetNetworkContext", "PreserveRoamEvents", "GetEthernetContext",
      "GetNetworkInterface", "CheckWifiAssociation", "GetSystemInformation"};
  // 27 entries, which is exactly the size of the list above, so the table has no extra paths.
  EXPECT_EQ(table.size(), 27u);
  for (const auto& method : methods) {
    std::string path = "/tarnwick.Pal/" + method;
    EXPECT_NE(table.find(path), nullptr) << path;
    // The shortest path, "/tarnwick.Pal/Curl", is 14 + 4 = 18 characters. The longest, with
    // "GetSystemInformation" or "CheckWifiAssociation", is 14 + 20 = 34.
    EXPECT_GE(path.size(), 18u);
    EXPECT_LE(path.size(), 34u);
  }
  // Lookup is exact: a wrong case, a trailing slash or suffix, a truncated name, a missing leading
  // slash, another service or a query string each miss.
  for (const char* path : {"/tarnwick.Pal/StartPcap", "/tarnwick.Pal/curl", "/tarnwick.Pal/GetDhcpLeaseInfo",
                           "/tarnwick.Pal/Curl/", "/tarnwick.Pal/Curl/x", "/tarnwick.Pal/", "/tarnwick.Pal/Cur",
                           "tarnwick.Pal/Curl", "/tarnwick.Head/Curl", "/tarnwick.Pal/Curl?x"}) {
    EXPECT_EQ(table.find(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace pal::rpc::service
