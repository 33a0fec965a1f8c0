/*
 * Tests the debug log upload flow, which runs in order. It gets an archive from Head, asks the
 * backend for an upload address with a signed POST, PUTs the archive to that address, then sends
 * one event naming the log type and file uid. FakeBackend answers both the address request and the
 * upload, and records each POST and PUT; FakeEvents records events, and FakeLogSource returns a
 * fixed archive or an RPC failure. LogUploadHarness fixes the wall clock and the file uid so
 * paths, bodies, names and timestamps can be compared exactly. It runs each operation to the end
 * on a new io_context. The failure cases check that a failing step stops every step after it.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/logging/debug_log_upload.hpp"

namespace tarnwick::utils::logging {
namespace {

using namespace std::chrono_literals;

// The instant has no fractional second, which shows how file_name_timestamp formats whole seconds.
const auto upload_time = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 5h + 30min + 12s;
// Returned as the device uid; it appears in the POST path and in the archive's file name.
constexpr const char* device = "5f0c4d6e-0000-3000-8000-00000000000a";

class FakeBackend final : public UploadAddressClient, public PresignedUploader {
 public:
  bool state_set = true;
  // By default a 200 reply whose JSON holds an uid and an upload url; tests change its status or
  // body to make the address step fail.
  HttpReply address_reply{200, R"({"uid":"u-1","url":"http://127.0.0.1:9/store?X-Sig=abc"})"};
  // Status returned by every PUT, always with an empty body.
  int put_status = 200;
  std::vector<std::pair<std::string, std::string>> posts;  // path, body
  struct Put {
    std::string url, bytes, file_name;
    bool encrypted;
  };
  std::vector<Put> puts;

  // With state_set false this fails with the global-state error, and the tests show that no POST
  // is then made.
  TarnwickResult<std::string> device_uid() override {
    if (!state_set) return std::unexpected(TarnwickError::global_state_not_initialized());
    return std::string(device);
  }
  // Every POST gets the same reply whatever its path or body, after it is recorded.
  asio::awaitable<TarnwickResult<HttpReply>> post_signed_json(std::string path, std::string body) override {
    posts.emplace_back(std::move(path), std::move(body));
    co_return address_reply;
  }
  asio::awaitable<TarnwickResult<HttpReply>> upload_to_presigned_url(std::string url, std::string bytes,
                                                                   std::string file_name, bool encrypted) override {
    puts.push_back({std::move(url), std::move(bytes), std::move(file_name), encrypted});
    co_return HttpReply{put_status, ""};
  }
};

class FakeEvents final : public EventSink {
 public:
  std::vector<std::string> sent;
  void send_event(std::string json) override { sent.push_back(std::move(json)); }
};

class FakeLogSource final : public DebugLogSource {
 public:
  std::vector<std::string> asked;
  bool reachable = true;
  asio::awaitable<TarnwickResult<std::string>> get_debug_logs(std::string_view log_type) override {
    asked.emplace_back(log_type);
    // An unreachable Head answers with an RPC status failure that wraps a foreign error.
    if (!reachable) {
      co_return std::unexpected(TarnwickError::rpc_query_status_failure(
          ForeignError("status: Unavailable, message: \"connection refused\"", "Status { code: Unavailable }")));
    }
    co_return std::string("PK-archive");
  }
};

struct LogUploadHarness {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  ManualWallClock wall{upload_time};
  LogUploadDeps deps() {
    // backend is passed twice, once as the address client and once as the uploader; new_uuid
    // always returns the same id, so the file_uid in the POST body and the event is fixed.
    LogUploadDeps d{backend, backend, events, &wall};
    d.new_uuid = [] { return Uuid::parse("0b7e9a1c-2d3f-4a5b-8c6d-7e8f90a1b2c3").value(); };
    return d;
  }
  template <class Op>
  TarnwickResult<void> run(Op op) {
    asio::io_context io;
    std::optional<TarnwickResult<void>> result;
    // An exception from the operation is rethrown in the handler, so it fails the test instead of
    // being dropped.
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, TarnwickResult<void> r) {
      if (e) std::rethrow_exception(e);
      result = std::move(r);
    });
    // run returns once the spawned operation and its completion handler have finished, so result
    // has been set.
    io.run();
    return std::move(*result);
  }
};

TEST(DebugLogUpload, FileNameTimestamp) {
  // Milliseconds follow the seconds as ".250", and every colon, including those in the "+00:00"
  // offset, becomes a hyphen.
  EXPECT_EQ(file_name_timestamp(upload_time + 250ms), "2026-12-14T05-30-12.250+00-00");
  // Without a fractional part, no fraction is written.
  EXPECT_EQ(file_name_timestamp(upload_time), "2026-12-14T05-30-12+00-00");
}

TEST(DebugLogUpload, StartupUploadFromHeadEndToEnd) {
  LogUploadHarness h;
  FakeLogSource head;
  ASSERT_TRUE(h.run(upload_logs_from_head(head, models::DebugLogUploadType::Startup, h.deps())).has_value());
  // The Startup type is sent to Head as "startup".
  EXPECT_EQ(head.asked, std::vector<std::string>{"startup"});
  ASSERT_EQ(h.backend->posts.size(), 1u);
  EXPECT_EQ(h.backend->posts[0].first, std::string("/device/") + device + "/diagnostics/actions/generate-direct-upload-url");
  EXPECT_EQ(h.backend->posts[0].second, R"({"file_uid":"0b7e9a1c-2d3f-4a5b-8c6d-7e8f90a1b2c3","upload_type":"log"})");
  ASSERT_EQ(h.backend->puts.size(), 1u);
  EXPECT_EQ(h.backend->puts[0].url, "http://127.0.0.1:9/store?X-Sig=abc");
  EXPECT_EQ(h.backend->puts[0].bytes, "PK-archive");
  // The name is "debug-logs-", then the file name timestamp, then the device uid, then ".zip".
  EXPECT_EQ(h.backend->puts[0].file_name, std::string("debug-logs-2026-12-14T05-30-12+00-00-") + device + ".zip");
  // The archive is uploaded with encrypted set to false.
  EXPECT_FALSE(h.backend->puts[0].encrypted);
  ASSERT_EQ(h.events->sent.size(), 1u);
  // The event timestamp keeps its colons, unlike the file name.
  EXPECT_EQ(h.events->sent[0],
            R"({"code":"WORKSTATION_ZERUZ_LOG_UPLOAD","timestamp":"2026-12-14T05:30:12+00:00","message":"Log upload metadata",)"
            R"("detail":{"LogUpload":{"log_type":"startup","log_file_uid":"0b7e9a1c-2d3f-4a5b-8c6d-7e8f90a1b2c3"}}})");
}

TEST(DebugLogUpload, FailuresStopBeforeWhatFollows) {
  {  // Head unreachable: the backend is not contacted
    LogUploadHarness h;
    FakeLogSource head;
    head.reachable = false;
    auto r = h.run(upload_logs_from_head(head, models::DebugLogUploadType::Periodic, h.deps()));
    ASSERT_FALSE(r.has_value());
    // Head's error reaches the caller with its kind unchanged.
    EXPECT_EQ(r.error().kind(), TarnwickError::Kind::RpcQueryStatusFailure);
    EXPECT_TRUE(h.backend->posts.empty());
  }
  {  // no global state
    LogUploadHarness h;
    h.backend->state_set = false;
    // upload_debug_logs takes the archive bytes directly, so Head is not involved.
    auto r = h.run(upload_debug_logs("zip", models::DebugLogUploadType::Manual, h.deps()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Tried to use global state before it was initialized");
    EXPECT_TRUE(h.backend->posts.empty());
  }
  {  // an error page instead of an address: no PUT, no event
    LogUploadHarness h;
    h.backend->address_reply = {403, "<html>Forbidden</html>"};
    auto r = h.run(upload_debug_logs("zip", models::DebugLogUploadType::Manual, h.deps()));
    ASSERT_FALSE(r.has_value());
    // An error page in place of the address JSON is reported as an error response from the server.
    EXPECT_EQ(r.error().kind(), TarnwickError::Kind::ErrorResponseFromServer);
    EXPECT_TRUE(h.backend->puts.empty());
    EXPECT_TRUE(h.events->sent.empty());
  }
  {  // the store refuses the archive: a failed upload, no event
    LogUploadHarness h;
    h.backend->put_status = 403;
    auto r = h.run(upload_debug_logs("zip", models::DebugLogUploadType::Manual, h.deps()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Error response from server - The log archive store refused the upload with status 403");
    // One PUT is made and not retried.
    EXPECT_EQ(h.backend->puts.size(), 1u);
    EXPECT_TRUE(h.events->sent.empty());
  }
  {  // an address in a 500 reply is refused: nothing stored, nothing announced
    LogUploadHarness h;
    // The body still holds a valid address; the 500 status alone stops the flow, and the error
    // names the status, not the body.
    h.backend->address_reply.status = 500;
    auto r = h.run(upload_debug_logs("zip", models::DebugLogUploadType::Manual, h.deps()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Error response from server - 500 Internal Server Error");
    EXPECT_TRUE(h.backend->puts.empty());
    EXPECT_TRUE(h.events->sent.empty());
  }
  {  // a manual upload is announced as "manual"
    LogUploadHarness h;
    ASSERT_TRUE(h.run(upload_debug_logs("zip", models::DebugLogUploadType::Manual, h.deps())).has_value());
    ASSERT_EQ(h.events->sent.size(), 1u);
    // The Manual type is announced as "manual".
    EXPECT_NE(h.events->sent[0].find(R"("log_type":"manual")"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwick::utils::logging
