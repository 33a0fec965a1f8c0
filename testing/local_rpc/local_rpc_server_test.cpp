// The runtime's own gRPC clients against the desktop's local RPC server, in one process: both
// sides must speak alike (the bearer token, paths, framing, statuses).
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <memory>
#include <string>

#include "desktop/shell/src/rpc/local_rpc_server.hpp"
#include "desktop/vornhelm/src/client/client_settings.hpp"
#include "pal/src/ap_scan/ap_scan_switch.hpp"
#include "rpc/src/server/bearer_token.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/rpc/channel.hpp"
#include "runtime/src/utils/rpc/secrets.hpp"
#include "runtime/src/utils/rpc/unary_call.hpp"
#include "runtime/src/utils/worker_pool.hpp"
#include "testing/rpc_clients/support.hpp"

namespace tarnwick_desktop::rpc {
namespace {

using tarnwick::testing::run;
namespace client = tarnwick::utils::rpc;

// Fixture where each test gets a fresh bearer token and a server started with it. The executors
// and app handle are declared before server_, so server_ is destroyed first.
class LocalRpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = tarnwick_rpc::server::make_bearer_token();
    server_ = start_server(token_);
  }

  // Builds a server that shares the fixture's two executors. A failed start is recorded as a
  // non-fatal failure with the server's error text, and the server is still returned, so callers
  // check port() themselves.
  std::unique_ptr<RpcSystem> start_server(const std::string& token) {
    auto pal = std::make_shared<const pal::rpc::service::PalService>(blocking_.get_executor());
    auto server = std::make_unique<RpcSystem>(handlers_.get_executor(), pal, token, LocalRpcSettings{});
    auto started = server->start(app_);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    return server;
  }

  // Always dials server_'s port, carrying `token` as the bearer. Tests choose the token to check
  // acceptance or refusal.
  client::Client connect(const std::string& token) {
    auto connected = run(client::connect_channel(server_->port(), token, client::ConnectOptions{}));
    EXPECT_TRUE(connected.has_value());
    return *connected;
  }

  // Two threads run the server's handlers, and blocking_ runs the Pal service's blocking work.
  asio::thread_pool handlers_{2};
  tarnwick::utils::WorkerPool blocking_;
  // Answers true to every request the server puts to the app, ignoring both strings.
  AppHandle app_{[](std::string_view, std::string_view) { return true; }};
  std::string token_;
  std::unique_ptr<RpcSystem> server_;
};

TEST_F(LocalRpcServerTest, RuntimeClientsReachBothServices) {
  client::Client c = connect(token_);

  // DisableApScan and then EnableApScan each return Empty. The process-wide ap-scan switch is read
  // after each, which shows the server acted in this same process.
  auto off = run(client::unary_call<google::protobuf::Empty>(c, "/tarnwick.Pal/DisableApScan", google::protobuf::Empty()));
  ASSERT_TRUE(off.has_value()) << off.error().error_message();
  EXPECT_FALSE(pal::ap_scan::ap_scans_enabled());
  auto on = run(client::unary_call<google::protobuf::Empty>(c, "/tarnwick.Pal/EnableApScan", google::protobuf::Empty()));
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(pal::ap_scan::ap_scans_enabled());

  tarnwick::SslGetCertInfoRequest cert;
  cert.set_host("example.test");
  cert.set_port(443);
  // This call succeeds at the gRPC level; "Unimplemented" travels inside the response's failure
  // field, not as a status.
  auto info = run(client::unary_call<tarnwick::SslGetCertInfoResponse>(c, "/tarnwick.Pal/SslGetCertInfo", cert));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->failure().message(), "Unimplemented");

  // A Head operation whose privileged service is missing: the runtime's own call reports the
  // server's status.
  vornhelm::client::ClientSettings nowhere;
  // Points the client settings at a socket that does not exist, so get_secret cannot reach its
  // privileged backend. The defaults are reinstalled before any assertion can end the test, so the
  // bad path never outlives this call.
  nowhere.socket_path = "/nonexistent/vornhelm.sock";
  vornhelm::client::install_client_settings(nowhere);
  auto secret = run(client::get_secret(c, "device_uid"));
  vornhelm::client::install_client_settings(vornhelm::client::ClientSettings{});
  ASSERT_FALSE(secret.has_value());
  EXPECT_NE(secret.error().message().find("Secret is unavailable"), std::string::npos)
      << secret.error().message();

  // A path no service defines gives UNIMPLEMENTED with an empty message.
  auto unknown = run(client::unary_call<google::protobuf::Empty>(c, "/tarnwick.Pal/Nothing", google::protobuf::Empty()));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(unknown.error().error_message(), "");
}

// The token check comes before method lookup: a Pal method, a Head method and an undefined path
// are all refused with UNAUTHENTICATED.
TEST_F(LocalRpcServerTest, CallsWithAnotherTokenAreRefused) {
  client::Client wrong = connect(tarnwick_rpc::server::make_bearer_token());
  for (const char* path : {"/tarnwick.Pal/EnableApScan", "/tarnwick.Head/GetSecret", "/tarnwick.Pal/Nothing"}) {
    auto refused = run(client::unary_call<google::protobuf::Empty>(wrong, path, google::protobuf::Empty()));
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::UNAUTHENTICATED) << path;
  }
}

TEST_F(LocalRpcServerTest, PortIsRecordedOnceAndLogged) {
  ASSERT_NE(server_->port(), 0);
  // The first server of the process set the cell; a later one leaves it as it was.
  ASSERT_TRUE(RPC_PORT.get().has_value());
  EXPECT_EQ(*RPC_PORT.get(), server_->port());
  // set fails because the cell already holds the first server's port.
  EXPECT_FALSE(RPC_PORT.set(1));

  // Capture starts here, so only log lines from the second start are counted.
  tarnwick::log::Capture capture;
  auto second = start_server(token_);
  // A second server in the same process binds a different port, while RPC_PORT keeps the first
  // one.
  ASSERT_NE(second->port(), server_->port());
  EXPECT_EQ(*RPC_PORT.get(), server_->port());
  auto lines = capture.with_message("Starting RPC server at 127.0.0.1:" + std::to_string(second->port()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, tarnwick::log::Level::Info);
  EXPECT_EQ(lines[0].target, "tarnwick_desktop::rpc");
}

// With an empty token, start fails and port() stays 0.
TEST_F(LocalRpcServerTest, AServerWithoutTokenDoesNotStart) {
  auto pal = std::make_shared<const pal::rpc::service::PalService>(blocking_.get_executor());
  RpcSystem server(handlers_.get_executor(), pal, "", LocalRpcSettings{});
  auto started = server.start(app_);
  EXPECT_FALSE(started.has_value());
  EXPECT_EQ(server.port(), 0);
}

}  // namespace
}  // namespace tarnwick_desktop::rpc
