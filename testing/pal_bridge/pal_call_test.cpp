// The bridge's Pal call against a real gRPC server on loopback (the Python peer), which answers
// each method with exactly the bytes and statuses a test asks for.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/src/procedure/javascript/qev/functions/pal/pal_call.hpp"
#include "testing/pal_bridge/pal_peer.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {
namespace {

using namespace std::chrono_literals;

// Run context whose device_config always fails with an interpreter error. start() passes it for
// every command except PathObservation.
class NoRunContext : public RunContextSource {
 public:
  TarnwickResult<DeviceConfig> device_config() const override {
    return std::unexpected(TarnwickError::specific_script_interpreter_error("No Context set when procedure was run"));
  }
};

// Run context whose device config sets the path-observation feature flag. start() passes it only
// for PathObservation.
class PathObservationOn : public RunContextSource {
 public:
  TarnwickResult<DeviceConfig> device_config() const override {
    DeviceConfig c;
    c.global.features.emplace().workstation_zeruz_dangerous_internal_only_windows_path_observation_testing = true;
    return c;
  }
};

// Lowercase hex, two digits per byte, high nibble first. For example, the bytes 0x1a, 0x01 and 'e'
// give "1a0165", the form in which the peer reports bodies and expected replies.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class PalCallTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so peer_ has already read its port when address()
  // builds target_'s channel. Calls carry bearer token "0123abcd".
  PalCallTest()
      : target_{utils::rpc::Client(shared_channel(peer_.address()), "0123abcd", 60s)} {}

  // Built as the runtime builds its shared channel: it admits the largest reply of any call.
  static std::shared_ptr<grpc::Channel> shared_channel(const std::string& address) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(utils::rpc::largest_receive_bytes);
    // Insecure credentials, because the peer serves plain gRPC on loopback.
    return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  }

  // start_pal_request may settle a command locally, returning a PalCommandResult. Otherwise the
  // outgoing request is sent with a deadline of now plus budget. The promise is shared so the
  // callback can still fulfil it after start returns.
  std::future<PalCommandResult> start(PalCommand command, std::string_view request = {},
                                      std::chrono::milliseconds budget = 10s) {
    auto promise = std::make_shared<std::promise<PalCommandResult>>();
    auto future = promise->get_future();
    auto started = start_pal_request(
        command,
        std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()),
        command == PalCommand::PathObservation ? static_cast<const RunContextSource&>(path_on_)
                                               : static_cast<const RunContextSource&>(no_context_));
    // Settled without any call: the peer never sees these, as UndecodableRequestIsNeverSent
    // checks.
    if (auto* done = std::get_if<PalCommandResult>(&started)) {
      promise->set_value(*done);
    } else {
      start_pal_call(target_, std::get<PalOutgoingRequest>(std::move(started)),
                     std::chrono::system_clock::now() + budget,
                     [promise](PalCommandResult r) { promise->set_value(std::move(r)); });
    }
    return future;
  }
  // Blocks until either the local result or the callback's result arrives.
  PalCommandResult call(PalCommand command, std::string_view request = {},
                        std::chrono::milliseconds budget = 10s) {
    return start(command, request, budget).get();
  }

  tarnwick::testing::PalPeer peer_;
  NoRunContext no_context_;
  PathObservationOn path_on_;
  PalCallTarget target_;
};

}  // namespace

// Lets gtest print a mismatched PalCommandResult as its JSON.
void PrintTo(const PalCommandResult& r, std::ostream* os) { *os << r.to_json(); }

namespace {

// A failure result: success false, empty response, and the given text.
PalCommandResult failed(std::string text) { return {false, {}, std::move(text)}; }

TEST_F(PalCallTest, StatusesAndBodiesBecomeTheirTexts) {
  struct Case {
    const char* name;
    nlohmann::json action;
    PalCommandResult expected;
  };
  const std::vector<Case> cases = {
      {"trailers-only status with escaped message",
       {{"code", 5}, {"details", "no \"such\" \\ host\nat\tall \u0301x"}},
       failed("code: 'Some requested entity was not found', message: \"no \\\"such\\\" \\\\ host\\nat\\tall \\u{301}x\"")},
      {"status without message", {{"code", 12}},
       failed("code: 'Operation is not implemented or not supported'")},
      {"OK with no message", nlohmann::json::object(),
       failed("code: 'Internal error', message: \"Missing response message.\"")},
      {"a message then a failing status", {{"messages", {"0a0131"}}, {"code", 14}, {"details", "gone"}},
       failed("code: 'The service is currently unavailable', message: \"gone\"")},
      {"two messages: the first counts", {{"messages", {"0a0131", "0a0132"}}}, {true, "\x0a\x01" "1", ""}},
      {"an undecodable reply", {{"messages", {"0a05ab"}}},
       failed("code: 'Internal error', message: \"failed to decode Protobuf message: "
              "GetDhcpLeaseInfoResponse.dhcp_lease_info: buffer underflow\"")},
      {"an undecodable second message", {{"messages", {"0a0131", "08"}}},
       failed("code: 'Internal error', message: \"failed to decode Protobuf message: "
              "GetDhcpLeaseInfoResponse.dhcp_lease_info: invalid wire type: Varint (expected LengthDelimited)\"")},
  };
  for (const auto& c : cases) {
    // The action list is replaced each round, so each case sees only its own answer. The cases
    // show that a status after a message wins, the first of two messages is returned, and a second
    // message that does not decode still fails the call.
    peer_.set("GetDHCPLeaseInfo", nlohmann::json::array({c.action}));
    EXPECT_EQ(call(PalCommand::GetDHCPLeaseInfo), c.expected) << c.name;
  }
}

TEST_F(PalCallTest, RequestsCarryTheTokenAndOnlyTheDefinedFields) {
  // Code 2 makes these calls fail quickly. Their results are ignored; only what the peer recorded
  // is checked.
  peer_.set("getPcapBetween", {{{"messages", nlohmann::json::array()}, {"code", 2}}});
  // interface_name "e" then an unknown field 15.
  call(PalCommand::GetPcap, std::string("\x1a\x01" "e" "\x78\x01", 5));
  peer_.set("GetWifiContext", {{{"code", 2}}});
  call(PalCommand::GetWifiContext, std::string("\x08\x01", 2));
  const auto seen = peer_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/tarnwick.Pal/getPcapBetween");
  EXPECT_EQ(seen[0]["body"], "1a0165");
  EXPECT_EQ(seen[1]["path"], "/tarnwick.Pal/GetWifiContext");
  // None of this request's bytes is a field the request type defines, so the sent body is empty.
  EXPECT_EQ(seen[1]["body"], "");
  for (const auto& r : seen) EXPECT_EQ(r["authorization"], "Bearer 0123abcd");
}

// Requests that do not decode fail locally with the bare decode text, with no status code prefix,
// and nothing reaches the peer.
TEST_F(PalCallTest, UndecodableRequestIsNeverSent) {
  EXPECT_EQ(call(PalCommand::ReverseDns, "\x0a\x05" "ab"),
            failed("failed to decode Protobuf message: ReverseDnsRequest.ip: buffer underflow"));
  EXPECT_EQ(call(PalCommand::GetRoamEvents, std::string(1, '\0')),
            failed("failed to decode Protobuf message: invalid tag value: 0"));
  EXPECT_TRUE(peer_.requests().empty());
}

// For every Pal command the peer answers with a sample of that reply type and returns, as
// "expected", the hex of the bytes the call must yield. The non-empty check keeps a reply type
// with fields from passing on an empty sample.
TEST_F(PalCallTest, EveryReplyIsEncodedAgainWithoutUnknownFields) {
  for (const auto& info : pal_commands()) {
    const auto answer =
        peer_.set(std::string(info.method), {{{"sample", info.reply.GetDescriptor()->full_name()}}});
    const auto result = call(info.command);
    EXPECT_TRUE(result.success) << info.name << ": " << result.error_message;
    EXPECT_EQ(hex(result.response), answer["expected"].get<std::string>()) << info.name;
    if (info.reply.GetDescriptor()->field_count() > 0) {
      EXPECT_FALSE(result.response.empty()) << info.name;
    }
  }
}

// The peer sends a 5 MiB payload. GetPcap takes it, and its response is the payload plus 5 bytes.
// The same reply to GetDHCPLeaseInfo fails with RESOURCE_EXHAUSTED, since 5242885 bytes is above
// that call's 4194304-byte limit.
TEST_F(PalCallTest, OnlyGetPcapMayReceiveLargeReplies) {
  constexpr int size = 5 * 1024 * 1024;
  peer_.set("getPcapBetween", {{{"size", size}}});
  const auto pcap = call(PalCommand::GetPcap);
  EXPECT_TRUE(pcap.success) << pcap.error_message;
  EXPECT_EQ(pcap.response.size(), size + 5u);
  peer_.set("GetDHCPLeaseInfo", {{{"size", size}}});
  const auto lease = call(PalCommand::GetDHCPLeaseInfo);
  EXPECT_FALSE(lease.success);
  EXPECT_EQ(lease.error_message, "code: 'Some resource has been exhausted', message: \"Received message larger "
                                 "than max (5242885 vs. 4194304)\"");
}

TEST_F(PalCallTest, ConcurrentCallsCompleteInTheOrderTheyFinish) {
  // GetDHCPLeaseInfo waits on the latch "second-done" before answering, so it cannot finish before
  // the test opens that latch.
  peer_.set("GetDHCPLeaseInfo", {{{"wait", "second-done"}, {"messages", {"0a0131"}}}});
  peer_.set("CheckWifiAssociation", {{{"messages", {"0a0132"}}}});
  // Shared with the callbacks, which may still be leaving `note` (unlocking, returning from
  // set_value) when the test has seen both answers and returns.
  struct Seen {
    std::mutex m;
    std::vector<std::string> order;
    std::promise<void> one, both;
    // Records under the mutex. The first note fulfils `one` and the second fulfils `both`.
    void note(std::string what) {
      std::lock_guard lock(m);
      order.push_back(std::move(what));
      if (order.size() == 1) one.set_value();
      if (order.size() == 2) both.set_value();
    }
  };
  // The callbacks capture this shared_ptr by value, so Seen lives until the last of them has
  // returned.
  const auto seen = std::make_shared<Seen>();
  auto one = seen->one.get_future(), both = seen->both.get_future();
  auto request = [&](PalCommand command, const char* name) {
    auto started = start_pal_request(command, {}, no_context_);
    start_pal_call(target_, std::get<PalOutgoingRequest>(std::move(started)),
                   std::chrono::system_clock::now() + 10s, [seen, name](PalCommandResult r) {
                     seen->note(std::string(name) + (r.success ? " ok" : " " + r.error_message));
                   });
  };
  request(PalCommand::GetDHCPLeaseInfo, "first");
  request(PalCommand::CheckWifiAssociation, "second");
  // The first call is held by the server until the second has been answered.
  one.wait();
  // The latch is opened only after one answer has been noted, which makes the expected order
  // certain.
  peer_.open("second-done");
  both.wait();
  // The lock is taken because a callback may still be inside note.
  std::lock_guard lock(seen->m);
  EXPECT_EQ(seen->order, (std::vector<std::string>{"second ok", "first ok"}));
}

TEST_F(PalCallTest, DeadlineEndsAStalledCall) {
  // The peer never answers this call, so only the 200 ms deadline ends it. The check is
  // starts_with because the status message follows the code text.
  peer_.set("IcmpPing", {{{"wait", "never"}}});
  const auto result = call(PalCommand::IcmpPing, {}, 200ms);
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.error_message.starts_with("code: 'Deadline expired before operation could complete'"))
      << result.error_message;
}

TEST_F(PalCallTest, NoChannelIsNotReady) {
  // A default PalCallTarget has no channel. The call still reports through the callback, as
  // Unknown with a "not ready" message.
  PalCallTarget none;
  std::promise<PalCommandResult> result;
  start_pal_call(none, {PalCommand::GetWifiContext, ""}, std::chrono::system_clock::now() + 1s,
                 [&](PalCommandResult r) { result.set_value(std::move(r)); });
  EXPECT_EQ(result.get_future().get(),
            failed("code: 'Unknown error', message: \"Service was not ready: no channel to the local server\""));
}

TEST_F(PalCallTest, StoppedServerIsUnavailable) {
  // After stop the peer's server is gone, so the call ends as UNAVAILABLE.
  peer_.stop();
  const auto result = call(PalCommand::GetNetworkContext);
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.error_message.starts_with("code: 'The service is currently unavailable'"))
      << result.error_message;
}

}  // namespace
}  // namespace tarnwick::procedure::javascript::qev::functions::pal
