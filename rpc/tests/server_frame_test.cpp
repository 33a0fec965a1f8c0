// The pieces of the local servers' call handling that need no network: the bearer token, the path
// of a request target, and the decoding of request messages into a method's call.
#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <set>
#include <string>

#include "rpc/src/messages.hpp"
#include "rpc/src/server/bearer_token.hpp"
#include "rpc/src/server/call_router.hpp"
#include "rpc/src/server/method_table.hpp"

namespace tarnwick_rpc::server {
namespace {

TEST(BearerToken, IsSixtyFourHexDigitsAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::string token = make_bearer_token();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(BearerToken, MatchesOnlyTheExactAuthorizationValue) {
  const std::string token(64, 'a');
  EXPECT_TRUE(bearer_matches("Bearer " + token, token));
  for (const std::string& wrong : {std::string(), token, "bearer " + token, "Bearer  " + token,
                                   "Bearer " + token + " ", "Bearer " + token.substr(1), "Basic " + token,
                                   "Bearer " + std::string(63, 'a') + "b", "Bearer " + std::string(64, 'A')}) {
    EXPECT_FALSE(bearer_matches(wrong, token)) << wrong;
  }
  EXPECT_FALSE(bearer_matches("Bearer ", ""));
}

TEST(RequestPath, QueryIsCutAndNothingElseChanges) {
  EXPECT_EQ(path_without_query("/tarnwick.Pal/Curl?x=1"), "/tarnwick.Pal/Curl");
  EXPECT_EQ(path_without_query("/tarnwick.Pal/Curl?"), "/tarnwick.Pal/Curl");
  EXPECT_EQ(path_without_query("/tarnwick.Pal/Curl"), "/tarnwick.Pal/Curl");
  EXPECT_EQ(path_without_query("/tarnwick.Pal/%43url/"), "/tarnwick.Pal/%43url/");
}

TEST(UnaryMethod, KeepsTheFirstMessageAndDecodesTheRest) {
  std::string seen;
  auto factory = unary_method<tarnwick::SslGetCertInfoRequest, google::protobuf::Empty>(
      [&seen](MetadataEntries metadata, tarnwick::SslGetCertInfoRequest request)
          -> asio::awaitable<std::expected<google::protobuf::Empty, grpc::Status>> {
        seen = request.host() + "|" + metadata.at(0).second;
        co_return google::protobuf::Empty();
      });
  auto call = factory();
  EXPECT_FALSE(call->has_message());
  auto first = encode_byte_buffer([] {
    tarnwick::SslGetCertInfoRequest r;
    r.set_host("first");
    return r;
  }());
  auto second = encode_byte_buffer([] {
    tarnwick::SslGetCertInfoRequest r;
    r.set_host("second");
    return r;
  }());
  EXPECT_FALSE(call->take_message(first).has_value());
  EXPECT_FALSE(call->take_message(second).has_value());
  EXPECT_TRUE(call->has_message());
  std::string bad = "\x0a\x05" "ab";
  grpc::Slice slice(bad.data(), bad.size());
  grpc::ByteBuffer cut(&slice, 1);
  auto refused = call->take_message(cut);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(refused->error_message().starts_with("failed to decode Protobuf message: SslGetCertInfoRequest.host: "))
      << refused->error_message();

  asio::io_context io;
  auto future = asio::co_spawn(io, call->run({{"x-probe", "kept"}}), asio::use_future);
  io.run();
  auto reply = future.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Length(), 0u);
  EXPECT_EQ(seen, "first|kept");
}

}  // namespace
}  // namespace tarnwick_rpc::server
