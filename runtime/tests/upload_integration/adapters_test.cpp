// The runtime's adapters against the loopback fake backend: the configuration fetch as the
// publisher sees it and what its log lines carry, and the log-archive upload through the presigned
// store.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/runtimes/adapters/config_adapters.hpp"
#include "runtime/src/runtimes/adapters/log_upload_adapters.hpp"
#include "runtime/src/utils/api/key_pair.hpp"
#include "runtime/src/utils/log.hpp"
#include "testing/peers/fake_backend.hpp"

namespace tarnwick::runtimes::adapters {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// This device identifier is registered with the fake backend under the public half of the suite's
// key, so the backend can check request signatures.
constexpr const char* kDevice = "5f0c4d6e-0000-3000-8000-00000000000b";

class Adapters : public ::testing::Test {
 protected:
  // One key and one backend serve the whole suite. They are raw pointers because they are created
  // once and deleted in TearDownTestSuite, after every test.
  static void SetUpTestSuite() {
    key = new std::string(*utils::api::generate_private_key());
    backend = new ::tarnwick::testing::FakeBackend({{kDevice, *utils::api::public_key_pem(*key)}});
  }
  static void TearDownTestSuite() {
    delete backend;
    delete key;
  }
  // GlobalState is initialised again for each test with the suite's key and the backend's gateway
  // URL, so the adapters under test reach the fake backend through the global client.
  void SetUp() override {
    utils::api::ApiClientEnvironment env;
    // The state's client outlives the fixture (it is replaced only by the next init), so its pool
    // must too.
    static auto* pool = new asio::thread_pool(2);
    env.blocking_pool = pool->get_executor();
    // Lets the client accept the fake backend's certificate.
    env.extra_ca_file = ::tarnwick::testing::FakeBackend::ca_file();
    GlobalState::init({utils::api::SharedPem(*key), backend->gateway_url(), "1.42.0", std::string(40, 'a'),
                       *Uuid::parse("11111111-2222-4333-8444-555555555555"), *Uuid::parse(kDevice)},
                      env);
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(value));
    });
    const auto limit = std::chrono::steady_clock::now() + 20s;
    // Requests complete on the blocking pool and post back. The io_context is therefore run in 5
    // ms slices, with restart after each slice because run_for returns once it is out of work,
    // until the result arrives or 20 s pass.
    while (!out && std::chrono::steady_clock::now() < limit) {
      io.restart();
      io.run_for(5ms);
    }
    if (!out) throw std::runtime_error("task did not finish");
    return std::move(*out);
  }

  static inline std::string* key = nullptr;
  static inline ::tarnwick::testing::FakeBackend* backend = nullptr;
  asio::io_context io;
};

std::string config_path() { return std::string("/device/") + kDevice + "/config"; }

TEST_F(Adapters, ConfigFetcherMapsEveryAnswer) {
  // The two replies are served to the two fetches in order: 304 for the request carrying hash
  // "h1", then 204 for the one without a hash.
  backend->script(json::array({{{"method", "GET"}, {"path", config_path()},
                                {"replies", json::array({{{"status", 304}}, {{"status", 204}}})}}}));
  ApiConfigFetcher fetcher;
  auto not_modified = run(fetcher.get_config(std::string("h1")));
  ASSERT_TRUE(not_modified);
  EXPECT_EQ(not_modified->kind, utils::config::ConfigFetchResult::Kind::NotModified);
  auto none = run(fetcher.get_config(std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, utils::config::ConfigFetchResult::Kind::NoConfiguration);
  auto records = backend->records();
  ASSERT_GE(records.size(), 2u);
  // The record for the first fetch carries the known hash as X-Config-Hash, and the record for the
  // last fetch is signed with the device key.
  EXPECT_EQ(*::tarnwick::testing::FakeBackend::header(records[records.size() - 2], "X-Config-Hash"), "h1");
  EXPECT_EQ(records.back()["signature"], "valid");

  GlobalStateRestrictionStore store;
  // Setting an empty set of restrictions succeeds.
  EXPECT_TRUE(store.set_restrictions({}));
}

TEST_F(Adapters, ANonJsonConfigBodyNeverReachesALogLine) {
  const std::string secret = "wifi-passphrase-Zq9x";
  backend->script(json::array({{{"method", "GET"}, {"path", config_path()},
                                {"replies", json::array({{{"status", 200}, {"headers", {{"X-Config-Hash", "h2"}}},
                                                          {"body", "{\"secrets\": \"" + secret + "\""}}})}}}));
  log::Capture capture;
  ApiConfigFetcher fetcher;
  auto result = run(fetcher.get_config(std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().find(secret), std::string::npos);
  EXPECT_EQ(result.error().debug().find(secret), std::string::npos);
  bool described = false;
  // The secret must not appear in any message or field of any captured event, even though a line
  // describing the received config is still logged.
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find(secret), std::string::npos) << f.value;
    if (e.message.find("Device config received") != std::string::npos) described = true;
  }
  EXPECT_TRUE(described);
}

// Records each announced event's JSON text so the test can count announcements.
class RecordedEvents final : public utils::logging::EventSink {
 public:
  std::vector<std::string> sent;
  void send_event(std::string json_bytes) override { sent.push_back(std::move(json_bytes)); }
};

TEST_F(Adapters, LogArchiveGoesToThePresignedStoreAndIsAnnouncedOnlyWhenStored) {
  const std::string address_path = std::string("/device/") + kDevice + "/diagnostics/actions/generate-direct-upload-url";
  // The POST route returns an upload uid and a presigned URL whose query holds a signature. The
  // PUT route is marked unsigned and answers with put_status, so one builder serves both the
  // stored and the failed run.
  auto routes = [&](int put_status) {
    return json::array(
        {{{"method", "POST"}, {"path", address_path},
          {"replies", json::array({{{"status", 200},
                                    {"body_json", {{"uid", "u-1"}, {"url", backend->gateway_url() + "/store/logs?X-Amz-Signature=s3cr3t"}}}}})}},
         {{"method", "PUT"}, {"path", "/store/logs"}, {"signed", false}, {"replies", json::array({{{"status", put_status}}})}}});
  };
  auto events = std::make_shared<RecordedEvents>();
  // A fixed wall clock fixes the timestamp in the archive's file name, and a fixed uuid fixes
  // file_uid in the address request body.
  utils::ManualWallClock wall(std::chrono::system_clock::time_point(std::chrono::seconds(1714568000)));
  utils::logging::LogUploadDeps deps;
  deps.address_client = std::make_shared<GlobalStateUploadAddressClient>();
  deps.uploader = std::make_shared<ApiPresignedUploader>();
  deps.events = events;
  deps.wall = &wall;
  deps.new_uuid = [] { return *models::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"); };

  backend->script(routes(200));
  // Records are counted before each run, so only that run's two requests are inspected.
  std::size_t before = backend->records().size();
  ASSERT_TRUE(run(utils::logging::upload_debug_logs("PK-logs", models::DebugLogUploadType::Manual, deps)));
  auto records = backend->records();
  ASSERT_EQ(records.size(), before + 2);
  const auto& post = records[before];
  EXPECT_EQ(post["signature"], "valid");
  EXPECT_EQ(post["body"], R"({"file_uid":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","upload_type":"log"})");
  // The address request carries the client's defaults and no identification headers.
  EXPECT_EQ(::tarnwick::testing::FakeBackend::header(post, "X-device-uid"), nullptr);
  EXPECT_EQ(::tarnwick::testing::FakeBackend::header(post, "X-customer-uid"), nullptr);
  EXPECT_NE(::tarnwick::testing::FakeBackend::header(post, "X-Sensor-Version"), nullptr);
  const auto& put = records[before + 1];
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["signature"], "unsigned");
  EXPECT_EQ(put["body"], "PK-logs");
  EXPECT_EQ(*::tarnwick::testing::FakeBackend::header(put, "Content-Disposition"),
            std::string("attachment; filename=\"debug-logs-2024-05-01T12-53-20+00-00-") + kDevice + ".zip\"");
  // The address reply has no "encrypted" field, so the PUT asks for no server-side encryption.
  EXPECT_EQ(::tarnwick::testing::FakeBackend::header(put, "x-amz-server-side-encryption"), nullptr);
  // The archive is announced exactly once, only after the PUT succeeds.
  ASSERT_EQ(events->sent.size(), 1u);
  EXPECT_NE(events->sent[0].find(R"("log_type":"manual")"), std::string::npos);

  backend->script(routes(500));
  before = backend->records().size();
  // With a 500 on the PUT both requests are still made, but the upload reports failure and no
  // second event is sent.
  EXPECT_FALSE(run(utils::logging::upload_debug_logs("PK-logs", models::DebugLogUploadType::Manual, deps)));
  EXPECT_EQ(backend->records().size(), before + 2);
  EXPECT_EQ(events->sent.size(), 1u) << "a failed upload is not announced";
}

}  // namespace
}  // namespace tarnwick::runtimes::adapters
