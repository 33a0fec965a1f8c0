#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rpc/src/messages.hpp"
#include "runtime/src/utils/os/pal_calls.hpp"
#include "runtime/src/utils/rpc/error_messages.hpp"
#include "runtime/src/utils/rpc/unary_call.hpp"
#include "testing/rpc_clients/support.hpp"

namespace tarnwick::testing {
namespace {

namespace rpc = utils::rpc;

// A listener that takes each connection and closes it at once: every attempt fails after the TCP
// connect, and the accepts count the attempts.
class ClosingListener {
 public:
  ClosingListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ClosingListener() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }

 private:
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      ++accepted_;
      socket.close();
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(RpcChannel, GivesUpAfterFourAttempts) {
  ClosingListener listener;
  const bool was_set = rpc::channel_is_set();
  auto result = run(rpc::init_channel(listener.port(), test_token, rpc::ConnectOptions{}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), TarnwickError::Kind::RpcConnectionFailure);
  EXPECT_EQ(result.error().message(),
            "Failed to connect to the server: Failed to connect with retry attempts: 3");
  EXPECT_EQ(listener.accepted(), 4);
  EXPECT_EQ(rpc::channel_is_set(), was_set);
}

// The process-wide channel: the first one stored serves every later call, a later connection
// is made and dropped, and a later pass against a vanished server fails though a channel is stored.
TEST(RpcChannel, IsSetOncePerProcess) {
  RpcPeer first(test_token);
  RpcPeer second(test_token);
  RuntimeSettings settings;
  settings.rpc_call_deadline = std::chrono::seconds(10);
  ASSERT_TRUE(run(rpc::init_channel(first.port(), test_token, settings)).has_value());
  ASSERT_TRUE(run(rpc::init_channel(second.port(), test_token, settings)).has_value());
  run(rpc::create_error(::tarnwick::ErrorMessage::UNABLE_TO_RETRIEVE_CONFIG));
  EXPECT_EQ(first.calls().size(), 1u);
  EXPECT_EQ(second.calls().size(), 0u);

  ClosingListener gone;
  auto again = run(rpc::init_channel(gone.port(), test_token, settings));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), TarnwickError::Kind::RpcConnectionFailure);
  EXPECT_TRUE(rpc::channel_is_set());
  run(rpc::clear_error(::tarnwick::ErrorMessage::UNABLE_TO_RETRIEVE_CONFIG));
  EXPECT_EQ(first.calls().size(), 2u);
}

using UnaryCallTest = PeerTest;

TEST_F(UnaryCallTest, ReportsTheFailureKinds) {
  const std::string path = "/tarnwick.Head/GetSecret";
  ::tarnwick::GetKeyValuePayload request;
  request.set_key("k");
  auto call = [&] {
    return run(rpc::unary_call<::tarnwick::GetKeyValueResponse>(client(), path, request));
  };

  peer().reply(path, {{"no_message", true}});
  auto missing = call();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(missing.error().error_message(), "Missing response message.");

  peer().reply(path, {{"code", 14}, {"message", "Secret is unavailable"}});
  auto status = call();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(rpc::status_text(status.error()),
            "Status { code: Unavailable, message: \"Secret is unavailable\" }");

  // Field 1 as a varint: the codec's own failure text reaches the caller.
  peer().reply(path, {{"hex", "0801"}});
  auto undecodable = call();
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(undecodable.error().error_message().find("failed to decode Protobuf message"),
            std::string::npos);

  // An empty body is a message: every field at its default.
  peer().reply(path, {{"hex", ""}});
  auto empty = call();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
}

TEST_F(UnaryCallTest, StalledHandlerEndsAtTheDeadline) {
  peer().reply("/tarnwick.Pal/GetWifiContext", {{"stall", true}});
  rpc::CallOptions options;
  options.deadline = std::chrono::milliseconds(200);
  auto result = run(rpc::unary_call<::tarnwick::GetWifiContextResponse>(
      client(), "/tarnwick.Pal/GetWifiContext", google::protobuf::Empty(), options));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  // The client's own deadline bounds every wrapper, and the wrapper converts the status as usual.
  rpc::Client hasty(client().channel(), test_token, std::chrono::milliseconds(200));
  auto context = run(utils::os::get_wifi_context(hasty));
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().message().rfind(
                "OS command program failure - Could not retrieve Wifi Context: Status { code: "
                "DeadlineExceeded",
                0),
            0u);
}

TEST_F(UnaryCallTest, TheServerRefusesAWrongToken) {
  rpc::Client stranger(client().channel(), "not-the-token", std::chrono::seconds(10));
  auto result = run(rpc::unary_call<google::protobuf::Empty>(
      stranger, "/tarnwick.Head/ClearError", ::tarnwick::ErrorMessage::ClearMessageRequest()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(peer().calls()[0]["metadata"]["authorization"], "Bearer not-the-token");
}

TEST_F(UnaryCallTest, RepliesAboveTheCallLimitAreRefused) {
  const std::string path = "/tarnwick.Pal/getPcapBetween";
  std::string archive(5 * 1024 * 1024, 'x');
  ::tarnwick::PcapLogsResponse reply;
  reply.set_result(archive);
  peer().reply(path, {{"hex", [&] {
                         static const char* digits = "0123456789abcdef";
                         std::string bytes = tarnwick_rpc::encode(reply), hex;
                         for (unsigned char c : bytes) hex += {digits[c >> 4], digits[c & 15]};
                         return hex;
                       }()}});
  auto limited = run(rpc::unary_call<::tarnwick::PcapLogsResponse>(
      client(), path, ::tarnwick::GetPcapLogsRequest()));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

  rpc::CallOptions large;
  large.max_receive_bytes = rpc::largest_receive_bytes;
  auto received = run(rpc::unary_call<::tarnwick::PcapLogsResponse>(
      client(), path, ::tarnwick::GetPcapLogsRequest(), large));
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->result().size(), archive.size());
}

TEST(UnaryCall, ChannelThatCannotBecomeReadyIsUnknown) {
  std::optional<rpc::Client> client;
  {
    RpcPeer peer(test_token);
    auto connected = run(rpc::connect_channel(peer.port(), test_token, rpc::ConnectOptions{}));
    ASSERT_TRUE(connected.has_value());
    client.emplace(std::move(*connected));
  }
  // Let the channel notice that the server is gone before calling.
  client->channel()->WaitForStateChange(GRPC_CHANNEL_READY,
                                        std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto result = run(rpc::unary_call<google::protobuf::Empty>(
      *client, "/tarnwick.Head/ClearError", ::tarnwick::ErrorMessage::ClearMessageRequest()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(result.error().error_message().rfind("Service was not ready: ", 0), 0u);
}

}  // namespace
}  // namespace tarnwick::testing
