/*
 * Tests post_entity, which posts each entity of a batch on its own and returns a verdict per
 * entity plus one batch error. FakeTransport stands in for the network: it hands out a batch
 * context holding a device id and restrictions, records the path, compact body and gzip body of
 * every post, and answers from a scripted list of replies. run() drives one post_entity call to
 * the end on a private io_context. verdicts() flattens the outcome so a whole batch can be
 * compared in one expectation.
 */
#include "runtime/src/utils/api/post_entity.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "runtime/src/utils/log.hpp"

namespace tarnwick::utils::api {
namespace {

using entity_uploader::EntityType;
using entity_uploader::QueuedEntity;

// Inflates a gzip stream in a single call; 15 + 16 asks zlib for a 32 KiB window and gzip framing
// only. The output buffer is a fixed 1 MiB, so a body that inflates to more than that fails the
// Z_STREAM_END expectation instead of growing the buffer.
std::string gunzip(const std::string& data) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  // total_out counts the bytes actually written, so the string is cut down to the real payload.
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

class FakeTransport final : public EntityTransport {
 public:
  // Succeeds by default with no restrictions; a test either edits restrictions through the
  // expected or replaces the whole value with an error.
  TarnwickResult<EntityBatchContext> context = EntityBatchContext{{}, "5f0c4d6e-0000-3000-8000-00000000000a"};
  std::vector<TarnwickResult<HttpReply>> replies;  // one per post, in order
  struct Post {
    std::string path, compact, gzip;
  };
  std::vector<Post> posts;

  TarnwickResult<EntityBatchContext> batch_context() override { return context; }
  asio::awaitable<TarnwickResult<HttpReply>> post(std::string path, std::string compact, std::string gz) override {
    posts.push_back({path, compact, gz});
    // The n-th post takes replies[n-1]; once the script runs out, every later post gets 201 with
    // an empty body, so a test scripts only the replies it cares about.
    auto reply = posts.size() <= replies.size() ? replies[posts.size() - 1] : TarnwickResult<HttpReply>(HttpReply{201, ""});
    co_return reply;
  }
};

BatchOutcome run(FakeTransport& t, const std::vector<QueuedEntity>& batch) {
  asio::io_context io;
  BatchOutcome out;
  // The lambda captures out by reference, and io.run() returns only once the coroutine has
  // finished, so out is filled by the time it is returned.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await post_entity(t, batch); }, asio::detached);
  io.run();
  return out;
}

std::vector<EntityVerdict> verdicts(const BatchOutcome& o) {
  std::vector<EntityVerdict> v;
  for (const auto& e : o.entities) v.push_back(e.verdict);
  return v;
}

TEST(PostEntity, BodyIsTheNormalisedOneElementArrayGzipped) {
  FakeTransport t;
  // Whitespace goes, keys come out sorted, number text such as 1.0 and 1e16 is kept as written,
  // and the single object is wrapped in a one-element array.
  auto out = run(t, {{EntityType::Result, R"(  { "b" : 1 , "a" : [ true , null ], "f": 1.0, "e": 1e16, "k": "é\n" } )"}});
  ASSERT_EQ(t.posts.size(), 1u);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(verdicts(out), std::vector<EntityVerdict>{EntityVerdict::Accepted});
  EXPECT_EQ(t.posts[0].path, "/device/5f0c4d6e-0000-3000-8000-00000000000a/test-result");
  const std::string expected = R"([{"a":[true,null],"b":1,"e":1e16,"f":1.0,"k":"é\n"}])";
  EXPECT_EQ(t.posts[0].compact, expected);
  EXPECT_EQ(gunzip(t.posts[0].gzip), expected);
  // gzip header: magic, deflate, no flags, mtime 0.
  const std::string& gz = t.posts[0].gzip;
  // The gzip header is ten bytes long, and the size check also keeps substr within the string.
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
}

TEST(PostEntity, PathsRestrictionsAndLargeNumbers) {
  FakeTransport t;
  // DoNotUploadFiles touches none of the four kinds posted here, so only the Issue entity is
  // skipped.
  t.context->restrictions = {Restriction::DoNotUploadIssues, Restriction::DoNotUploadFiles};
  log::Capture capture(log::Level::Warn);
  // Top-level scalars and arrays are wrapped just like objects; the two integers are the uint64
  // maximum and the int64 minimum, and both must come out digit for digit.
  auto out = run(t, {{EntityType::Issue, "{}"},
                     {EntityType::Event, "18446744073709551615"},
                     {EntityType::PathObservation, "-9223372036854775808"},
                     {EntityType::Result, "[1.5e-7, 2.50]"}});
  EXPECT_FALSE(out.error);
  EXPECT_EQ(verdicts(out), (std::vector<EntityVerdict>{EntityVerdict::Skipped, EntityVerdict::Accepted,
                                                       EntityVerdict::Accepted, EntityVerdict::Accepted}));
  ASSERT_EQ(t.posts.size(), 3u);
  EXPECT_EQ(t.posts[0].path, "/device/5f0c4d6e-0000-3000-8000-00000000000a/event");
  EXPECT_EQ(t.posts[0].compact, "[18446744073709551615]");
  EXPECT_EQ(t.posts[1].path, "/device/5f0c4d6e-0000-3000-8000-00000000000a/path-observation-result");
  EXPECT_EQ(t.posts[1].compact, "[-9223372036854775808]");
  // 2.50 loses its trailing zero, while 1.0 in the previous test kept its own.
  EXPECT_EQ(t.posts[2].compact, "[[1.5e-7,2.5]]");
  EXPECT_EQ(capture.with_message("Attempted to upload issue, but this agent is restricted to not allow uploading "
                                 "issues, skipping this entity.").size(),
            1u);

  FakeTransport results_only;
  results_only.context->restrictions = {Restriction::DoNotUploadTestResults};
  // Entities skipped for a restriction are never posted, are not retried and set no batch error.
  out = run(results_only, {{EntityType::Result, "{}"}, {EntityType::Result, "{}"}});
  EXPECT_TRUE(results_only.posts.empty());
  EXPECT_FALSE(out.needs_retry());
  EXPECT_FALSE(out.error);
}

TEST(PostEntity, StatusesDecideEachEntityAndTheBatchGoesOn) {
  FakeTransport t;
  // One reply per entity: 500, 429, 408 and 204 give Retry, 404 gives Refused with its status text
  // as the reason, and 201 and 200 give Accepted; none of them stops the batch.
  t.replies = {HttpReply{500, "oops"}, HttpReply{201, ""}, HttpReply{404, "nope"}, HttpReply{429, ""},
               HttpReply{408, ""},     HttpReply{204, ""}, HttpReply{200, ""}};
  std::vector<QueuedEntity> batch(7, QueuedEntity{EntityType::Result, "{}"});
  auto out = run(t, batch);
  EXPECT_EQ(t.posts.size(), 7u);
  using V = EntityVerdict;
  EXPECT_EQ(verdicts(out), (std::vector<V>{V::Retry, V::Accepted, V::Refused, V::Retry, V::Retry, V::Retry, V::Accepted}));
  EXPECT_EQ(out.entities[2].reason, "404 Not Found");
  ASSERT_TRUE(out.error);
  // The last refusal is the batch's error.
  EXPECT_EQ(out.error->message(), "Error response from server - 204 No Content ");
}

TEST(PostEntity, TextThatIsNotJsonIsRefusedAndTheRestStillGoes) {
  FakeTransport t;
  // The middle entity is refused before any post is made, so only two posts go out and its reason
  // reads "not JSON".
  auto out = run(t, {{EntityType::Result, "{}"}, {EntityType::Result, "plain words"}, {EntityType::Event, "{}"}});
  EXPECT_EQ(t.posts.size(), 2u);
  EXPECT_EQ(verdicts(out), (std::vector<EntityVerdict>{EntityVerdict::Accepted, EntityVerdict::Refused,
                                                       EntityVerdict::Accepted}));
  EXPECT_EQ(out.entities[1].reason, "not JSON");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), TarnwickError::Kind::InvalidJsonDataEmitted);
  // A Refused verdict alone does not make the batch ask for a retry.
  EXPECT_FALSE(out.needs_retry());
}

TEST(PostEntity, HardErrorsStopTheBatchAndLeaveTheRestToRetry) {
  FakeTransport t;
  t.replies = {HttpReply{201, ""},
               std::unexpected(TarnwickError::request_sending_error_request(ForeignError("connection refused", "x")))};
  std::vector<QueuedEntity> batch(4, QueuedEntity{EntityType::Event, "{}"});
  auto out = run(t, batch);
  EXPECT_EQ(t.posts.size(), 2u);
  using V = EntityVerdict;
  EXPECT_EQ(verdicts(out), (std::vector<V>{V::Accepted, V::Retry, V::Retry, V::Retry}));
  EXPECT_EQ(out.error->kind(), TarnwickError::Kind::RequestSendingError);

  FakeTransport no_state;
  // Without a batch context nothing can be posted, so every entity is left to retry.
  no_state.context = std::unexpected(TarnwickError::global_state_not_initialized());
  out = run(no_state, batch);
  EXPECT_TRUE(no_state.posts.empty());
  EXPECT_EQ(verdicts(out), (std::vector<V>(4, V::Retry)));
  EXPECT_EQ(out.error->message(), "Tried to use global state before it was initialized");
}

TEST(PostEntity, StatusHelpers) {
  // The listed 4xx codes count as permanent; 408 and 429 do not, and neither does any listed 2xx,
  // 3xx or 5xx code.
  for (int s : {400, 401, 403, 404, 413, 422, 499}) EXPECT_TRUE(is_permanent_refusal(s)) << s;
  for (int s : {200, 204, 301, 408, 429, 500, 503}) EXPECT_FALSE(is_permanent_refusal(s)) << s;
}

}  // namespace
}  // namespace tarnwick::utils::api
