// The warnings about calls refused for their token, through a real gRPC server on loopback whose
// router runs on a clock the test drives: a flood of refused calls writes one warning a minute.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "rpc/src/server/call_router.hpp"
#include "runtime/src/utils/clock.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_rpc::server {
namespace {

using namespace std::chrono_literals;

const std::string refused_test_token(64, 'c');
constexpr std::string_view refused_warning = "Refused calls without a valid bearer token";

class RefusedCallLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = std::make_unique<CallRouter>(std::vector<ServiceTable>{}, RouterSettings{refused_test_token},
                                           handlers_.get_executor(), clock_);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(router_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ && port > 0);
    stub_ = std::make_unique<grpc::GenericStub>(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    handlers_.join();
  }

  grpc::StatusCode call(const std::string& path, const std::string& authorization) {
    grpc::ClientContext context;
    if (!authorization.empty()) context.AddMetadata("authorization", authorization);
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer reply;
    std::promise<grpc::Status> done;
    stub_->UnaryCall(&context, path, grpc::StubOptions(), &request, &reply,
                     [&](grpc::Status status) { done.set_value(std::move(status)); });
    return done.get_future().get().error_code();
  }

  std::vector<tarnwick::log::Event> warnings() const { return capture_.with_message(std::string(refused_warning)); }

  tarnwick::log::Capture capture_;
  tarnwick::utils::ManualMonotonicClock clock_;
  asio::thread_pool handlers_{1};
  std::unique_ptr<CallRouter> router_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

TEST_F(RefusedCallLogTest, FirstRefusedCallIsLoggedThenOneWarningAMinuteWithTheCountAndTheLatestPath) {
  EXPECT_EQ(call("/tarnwick.Head/GetSecret", ""), grpc::StatusCode::UNAUTHENTICATED);
  auto logged = warnings();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, tarnwick::log::Level::Warn);
  EXPECT_EQ(logged[0].fields, (tarnwick::log::Fields{{"count", "1"}, {"path", "/tarnwick.Head/GetSecret"}}));

  // Within the minute every call is still refused, and only counted.
  const std::vector<std::string> refusals = {"", "Bearer " + std::string(64, 'd'), "Basic " + refused_test_token,
                                             "Bearer " + refused_test_token + "0"};
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(call("/tarnwick.Pal/EnableApScan", refusals[i % refusals.size()]), grpc::StatusCode::UNAUTHENTICATED);
    if (i == 20) clock_.advance(59s);
  }
  EXPECT_EQ(warnings().size(), 1u);
  // A call with the token is not refused (nothing serves the path) and is not counted.
  EXPECT_EQ(call("/tarnwick.Pal/EnableApScan", "Bearer " + refused_test_token), grpc::StatusCode::UNIMPLEMENTED);

  // A minute after the warning the next refused call writes one, counting itself, with its own
  // path: control bytes escaped, cut to 256 bytes.
  clock_.advance(1s);
  const std::string latest = "/tarnwick.Pal/\x1b[2J" + std::string(300, 'x');
  EXPECT_EQ(call(latest, ""), grpc::StatusCode::UNAUTHENTICATED);
  logged = warnings();
  ASSERT_EQ(logged.size(), 2u);
  const std::string shown = "/tarnwick.Pal/\\x1b[2J" + std::string(256 - 21, 'x');
  EXPECT_EQ(logged[1].fields, (tarnwick::log::Fields{{"count", "41"}, {"path", shown}}));
  EXPECT_EQ(call("/tarnwick.Pal/EnableApScan", ""), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(warnings().size(), 2u);
}

}  // namespace
}  // namespace tarnwick_rpc::server
