// The upload pipeline against the loopback fake backend, which verifies every signature and
// digest: entity batches, refusals and back-off, and a capture upload through a presigned store.
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "runtime/src/entity_uploader/issue_tracker.hpp"
#include "runtime/src/entity_uploader/uploader.hpp"
#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/utils/api/key_pair.hpp"
#include "runtime/src/utils/api/pcap_upload.hpp"
#include "runtime/src/utils/api/post_entity.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/tests/entity_uploader/fakes.hpp"
#include "testing/peers/fake_backend.hpp"

namespace tarnwick::entity_uploader {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Registered with the fake backend under the suite key's public half, so every entity request can
// be signature-checked.
constexpr const char* kDevice = "5f0c4d6e-0000-3000-8000-00000000000a";

class Poster final : public EntityBatchPoster {
 public:
  // Each batch goes out through a transport built on the global state's client, which SetUp points
  // at the fake backend.
  asio::awaitable<utils::api::BatchOutcome> post_entity(const std::vector<QueuedEntity>& batch) override {
    utils::api::GlobalStateEntityTransport transport;
    co_return co_await utils::api::post_entity(transport, batch);
  }
};

// Records every secret written and always reports success, so tests can check whether an on-demand
// timestamp was stored.
class Secrets final : public utils::api::SecretWriter {
 public:
  std::vector<std::pair<std::string, std::string>> written;
  asio::awaitable<TarnwickResult<void>> set_secret(std::string key, std::string value) override {
    written.emplace_back(std::move(key), std::move(value));
    co_return TarnwickResult<void>{};
  }
};

class UploadPipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key = new std::string(*utils::api::generate_private_key());
    backend = new ::tarnwick::testing::FakeBackend({{kDevice, *utils::api::public_key_pem(*key)}});
  }
  static void TearDownTestSuite() {
    delete backend;
    delete key;
  }

  // Global state is initialised again for each test. Records are counted so that new_records sees
  // only this test's requests. The uploader gets manual clocks, so every back-off sleep and wall
  // time is driven by the test itself.
  void SetUp() override {
    utils::api::ApiClientEnvironment env;
    env.blocking_pool = pool.get_executor();
    env.extra_ca_file = ::tarnwick::testing::FakeBackend::ca_file();
    GlobalState::init({utils::api::SharedPem(*key), backend->gateway_url(), "1.42.0", std::string(40, 'a'),
                       *Uuid::parse("11111111-2222-4333-8444-555555555555"), *Uuid::parse(kDevice)},
                      env);
    before = backend->records().size();
    UploaderPorts ports;
    ports.poster = std::make_shared<Poster>();
    ports.error_display = display;
    ports.pcap_source = source;
    ports.pcap_uploader = std::make_shared<utils::api::BackendPcapUploader>(secrets);
    ports.monotonic = &monotonic;
    ports.wall = &wall;
    // The uploader runs on io, which only the test thread drives, while its HTTP requests complete
    // on pool.
    uploader = std::make_shared<EntityUploader>(io.get_executor(), std::move(ports));
  }
  void TearDown() override {
    // Stops the uploader, then drains io for up to 100 ms so its handlers finish while the fixture
    // members they use still exist.
    uploader->stop();
    io.restart();
    io.run_for(100ms);
  }

  // Runs the uploader's executor until `done` holds (the requests complete on the pool).
  void run_until(const std::function<bool()>& done) {
    // Same stepping as the adapters fixture: io is restarted and run in 5 ms slices for up to 20
    // s, then the condition is asserted.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      io.restart();
      io.run_for(5ms);
    }
    ASSERT_TRUE(done());
  }
  std::vector<json> new_records() {
    auto all = backend->records();
    // Skips the records made before this test's SetUp.
    return {all.begin() + static_cast<long>(before), all.end()};
  }

  static inline std::string* key = nullptr;
  static inline ::tarnwick::testing::FakeBackend* backend = nullptr;
  asio::thread_pool pool{2};
  asio::io_context io;
  utils::ManualMonotonicClock monotonic;
  utils::ManualWallClock wall{std::chrono::system_clock::time_point{std::chrono::seconds{1714568645}}};
  std::shared_ptr<testing::RecordingErrorDisplay> display = std::make_shared<testing::RecordingErrorDisplay>();
  std::shared_ptr<testing::FakePcapSource> source = std::make_shared<testing::FakePcapSource>();
  std::shared_ptr<Secrets> secrets = std::make_shared<Secrets>();
  std::shared_ptr<EntityUploader> uploader;
  std::size_t before = 0;
};

// Twelve entities go out as twelve requests, one per entity, yet they are reported as three
// batches: 5 with 7 remaining, 5 with 2 remaining, then 2 with 0 remaining. Each batch clears the
// error display once, so three clears mark the end.
TEST_F(UploadPipeline, TwelveSignedEntitiesGoOutAsBatchesOfFiveFiveAndTwo) {
  backend->script(json::array({{{"method", "POST"}, {"path", std::string("/device/") + kDevice + "/test-result"},
                                {"replies", json::array({{{"status", 201}}})}}}));
  log::Capture capture;
  for (int i = 0; i < 12; ++i) uploader->send_entity(EntityType::Result, "{ \"n\" : " + std::to_string(i) + ", \"a\": 1 }");
  uploader->run();
  run_until([&] { return display->calls.size() == 3; });
  const auto records = new_records();
  ASSERT_EQ(records.size(), 12u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["signature"], "valid");
    EXPECT_EQ(records[i]["digest"], "valid");
    // The body sent is canonical JSON with keys sorted and spaces removed: "{ \"n\" : 3, \"a\": 1
    // }" arrives as [{"a":1,"n":3}].
    EXPECT_EQ(records[i]["body"], "[{\"a\":1,\"n\":" + std::to_string(i) + "}]");
    EXPECT_EQ(*::tarnwick::testing::FakeBackend::header(records[i], "Content-Encoding"), "gzip");
    EXPECT_EQ(*::tarnwick::testing::FakeBackend::header(records[i], "Content-Type"), "application/json");
  }
  EXPECT_EQ(capture.with_message("Successfully uploaded 5 test result(s), 7 remaining.").size(), 1u);
  EXPECT_EQ(capture.with_message("Successfully uploaded 5 test result(s), 2 remaining.").size(), 1u);
  EXPECT_EQ(capture.with_message("Successfully uploaded 2 test result(s), 0 remaining.").size(), 1u);
  EXPECT_EQ(display->calls, (std::vector<std::string>{"clear", "clear", "clear"}));
}

TEST_F(UploadPipeline, RefusedAndPartlyAcceptedBatchesRetryOnlyWhatMaySucceedAfterTheBackOff) {
  const std::string path = std::string("/device/") + kDevice + "/event";
  // The replies are served in order. e0 gets 201, e1 gets 500 and is kept, e2 gets 201, e3 gets
  // 400 and is dropped for good, and e4 gets 201. That leaves only e1 queued, with the error
  // display raised once.
  backend->script(json::array({{{"method", "POST"}, {"path", path},
                                {"replies", json::array({{{"status", 201}}, {{"status", 500}, {"body", "busy"}},
                                                         {{"status", 201}}, {{"status", 400}, {"body", "bad"}},
                                                         {{"status", 201}}, {{"status", 503}}, {{"status", 201}}})}}}));
  log::Capture capture;
  for (int i = 0; i < 5; ++i) uploader->send_entity(EntityType::Event, "{\"e\":" + std::to_string(i) + "}");
  uploader->run();
  run_until([&] { return display->calls.size() == 1; });
  EXPECT_EQ(new_records().size(), 5u);
  ASSERT_EQ(uploader->queue_length(), 1u);
  EXPECT_EQ(uploader->queued()[0].json, "{\"e\":1}");
  EXPECT_EQ(capture.with_message("Backend refused an entity for good, dropping it").size(), 1u);

  // The retry is refused again (503): the error state is not raised a second time.
  monotonic.advance(1s);
  run_until([&] { return new_records().size() == 6; });
  run_until([&] { return monotonic.sleepers() == 1; });
  EXPECT_EQ(display->calls, (std::vector<std::string>{"create"}));
  // After the next back-off of 2 s the seventh reply, 201, is served, e1 is sent and the display
  // is cleared.
  monotonic.advance(2s);
  run_until([&] { return display->calls.size() == 2; });
  EXPECT_EQ(display->calls, (std::vector<std::string>{"create", "clear"}));
  const auto records = new_records();
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[6]["body"], "[{\"e\":1}]");
}

TEST_F(UploadPipeline, CaptureTriggerUploadsThroughThePresignedStore) {
  const std::string store = backend->gateway_url() + "/store/pcap";
  // The issue address reply sets "encrypted": true and the diagnostics address reply leaves it
  // out, so only the triage PUT carries the AES256 header. The PUT status comes from put_status.
  auto routes = [&](int put_status) {
    return json::array(
        {{{"method", "POST"}, {"path", std::string("/device/") + kDevice + "/issue/actions/generate-direct-upload-url"},
          {"replies", json::array({{{"status", 200}, {"body_json", {{"url", store + "?X-Amz-Signature=s3cr3t"}, {"encrypted", true}}}}})}},
         {{"method", "POST"}, {"path", std::string("/device/") + kDevice + "/diagnostics/actions/generate-direct-upload-url"},
          {"replies", json::array({{{"status", 200}, {"body_json", {{"url", store + "?X-Amz-Signature=s3cr3t"}}}}})}},
         {{"method", "PUT"}, {"path", "/store/pcap"}, {"signed", false}, {"replies", json::array({{{"status", put_status}}})}}});
  };
  backend->script(routes(201));
  log::Capture capture;
  IssueTracker tracker(*uploader, wall);
  DeviceConfig config;
  config.global.pcap_configuration.pcap_enabled = true;
  config.global.pcap_configuration.pcap_mode = "light";
  models::EntityCommonData common;
  common.service = "svc";
  // After tracking, the test reads issue_uid from this object, which relies on track_issue having
  // set it.
  models::JsonValue issue{{"code", "X"}, {"json_extra", models::JsonValue::object()}, {"start_time", "2024-05-01 13:04:00.000000"}};
  ASSERT_TRUE(tracker.track_issue(config, {{"network_key", "n"}}, common, issue));
  run_until([&] { return new_records().size() == 2; });
  auto records = new_records();
  // file_uid is generated inside the pipeline, so it is read back from the address request body
  // and then checked in that body and in the PUT file name.
  const std::string file_uid = json::parse(records[0]["body"].get<std::string>())["file_uid"];
  EXPECT_EQ(records[0]["body"], "{\"file_uid\":\"" + file_uid + "\",\"issue_uid\":\"" +
                                    issue["issue_uid"].get<std::string>() + "\",\"upload_type\":\"pcap\"}");
  EXPECT_EQ(records[0]["signature"], "valid");
  // The capture address request identifies the device by header.
  EXPECT_EQ(*::tarnwick::testing::FakeBackend::header(records[0], "X-device-uid"), kDevice);
  const auto& put = records[1];
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["signature"], "unsigned");
  EXPECT_EQ(put["body"], "PK-archive");
  EXPECT_EQ(*::tarnwick::testing::FakeBackend::header(put, "Content-Disposition"), "attachment; filename=\"pcap-" + file_uid + ".zip\"");
  EXPECT_EQ(*::tarnwick::testing::FakeBackend::header(put, "x-amz-server-side-encryption"), "AES256");
  EXPECT_TRUE(secrets->written.empty()) << "a triage capture records nothing";

  // On demand: a refused PUT records nothing and is an error; a 2xx records the time.
  backend->script(routes(403));
  // The on-demand address route is the diagnostics one, whose reply has no "encrypted" field. A
  // 403 on the PUT is logged as an upload error and writes no secret.
  uploader->spawn_pcap_retrieval(std::nullopt, 1714568000, PcapUploadType::OnDemand);
  run_until([&] { return capture.with_message("Error with uploading PCAP file").size() == 1; });
  EXPECT_TRUE(secrets->written.empty());
  EXPECT_EQ(::tarnwick::testing::FakeBackend::header(new_records().back(), "x-amz-server-side-encryption"), nullptr);
  backend->script(routes(204));
  uploader->spawn_pcap_retrieval(std::nullopt, 1714568000, PcapUploadType::OnDemand);
  run_until([&] { return secrets->written.size() == 1; });
  // On success the given start time, 1714568000, is stored as its decimal text under the on-demand
  // timestamp key.
  EXPECT_EQ(secrets->written[0], std::make_pair(std::string("last_on_demand_pcap_timestamp"), std::string("1714568000")));
  // The presigned URL's signature value never reaches a log line.
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find("s3cr3t"), std::string::npos) << e.message;
  }

  // An upload address read from a refusal is not used: no PUT, nothing recorded.
  auto refused = routes(200);
  // The diagnostics address request now answers 500 while still returning a URL body. Only that
  // POST is made, with no PUT, and the logged error is the status line.
  refused[1]["replies"][0]["status"] = 500;
  backend->script(refused);
  const auto sent = new_records().size();
  uploader->spawn_pcap_retrieval(std::nullopt, 1714569000, PcapUploadType::OnDemand);
  run_until([&] { return capture.with_message("Error with uploading PCAP file").size() == 2; });
  EXPECT_EQ(new_records().size(), sent + 1);
  EXPECT_EQ(*capture.with_message("Error with uploading PCAP file")[1].field("error"),
            "Error response from server - 500 Internal Server Error");
  EXPECT_EQ(secrets->written.size(), 1u);
}

TEST(PcapUploadResponse, ReadsUrlAndOptionalEncryption) {
  // Unknown fields are ignored and a null "encrypted" reads as false.
  auto r = utils::api::parse_pcap_upload_response(R"({"url":"https://s/x?q=1","extra":[1],"encrypted":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "https://s/x?q=1");
  EXPECT_FALSE(r->encrypted);
  EXPECT_TRUE(utils::api::parse_pcap_upload_response(R"({"url":"u","encrypted":true})")->encrypted);
  // A missing url, a url that is not a string, a body that is not JSON and an array are all
  // rejected as InvalidJsonDataEmitted.
  for (const char* bad : {R"({"encrypted":true})", R"({"url":5})", "Forbidden", "[]"}) {
    auto e = utils::api::parse_pcap_upload_response(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().kind(), TarnwickError::Kind::InvalidJsonDataEmitted) << bad;
  }
  // Only the query of the url value is removed; other fields stay as they are.
  EXPECT_EQ(utils::api::without_url_queries(R"({"url":"https://s/x?X-Amz-Signature=abc","uid":"u"})"),
            R"({"url":"https://s/x","uid":"u"})");
}

}  // namespace
}  // namespace tarnwick::entity_uploader
