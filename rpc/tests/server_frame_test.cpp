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
#include "testing/allocation_watch/allocation_watch.hpp"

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

// A secret's way through the local server, as the desktop hands a vault value to the runtime and
// takes one from it: the request's value, the reply's, and every encoded copy of either.
TEST(UnaryMethod, NoCopyOfASecretGoesBackToTheHeapUnwiped) {
  const std::string marker = "SECRET-VALUE-b4f1c9e0-of-the-vault";
  const std::string value = marker + "/" + marker;
  tarnwick::SetKeyValuePayload stored;
  stored.set_key("private_key");
  stored.set_value(value);
  auto store = unary_method<tarnwick::SetKeyValuePayload, google::protobuf::Empty>(
      [&value](MetadataEntries, tarnwick::SetKeyValuePayload request)
          -> asio::awaitable<std::expected<google::protobuf::Empty, grpc::Status>> {
        EXPECT_EQ(request.value(), value);
        wipe_secret_fields(request);  // the operation's own copy is the operation's to wipe
        co_return google::protobuf::Empty();
      });
  auto give = unary_method<tarnwick::GetKeyValuePayload, tarnwick::GetKeyValueResponse>(
      [&value](MetadataEntries, tarnwick::GetKeyValuePayload)
          -> asio::awaitable<std::expected<tarnwick::GetKeyValueResponse, grpc::Status>> {
        tarnwick::GetKeyValueResponse reply;
        reply.set_value(value);
        co_return reply;
      });
  tarnwick::GetKeyValuePayload asked;
  asked.set_key("private_key");

  tarnwick::testing::AllocationWatch watch(marker);
  {
    asio::io_context io;
    // Set: the request taken twice (a second message is decoded and dropped), then answered.
    auto set_call = store();
    const grpc::ByteBuffer request = encode_byte_buffer(stored);
    EXPECT_FALSE(set_call->take_message(request).has_value());
    EXPECT_FALSE(set_call->take_message(request).has_value());
    auto set_done = asio::co_spawn(io, set_call->run({}), asio::use_future);
    // Get: the reply encoded, then decoded as the runtime's client decodes it.
    auto get_call = give();
    EXPECT_FALSE(get_call->take_message(encode_byte_buffer(asked)).has_value());
    auto get_done = asio::co_spawn(io, get_call->run({}), asio::use_future);
    io.run();
    EXPECT_TRUE(set_done.get().has_value());
    auto encoded = get_done.get();
    ASSERT_TRUE(encoded.has_value());
    auto decoded = decode_byte_buffer<tarnwick::GetKeyValueResponse>(*encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->value(), value);
    wipe_secret_fields(*decoded);
    // A call dropped before it ran still wipes the message it kept.
    auto unanswered = store();
    EXPECT_FALSE(unanswered->take_message(request).has_value());
  }
  EXPECT_FALSE(watch.marker_freed());
}

}  // namespace
}  // namespace tarnwick_rpc::server
