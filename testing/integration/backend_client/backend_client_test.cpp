// The backend requests against the loopback fake backend, which verifies every signature and
// digest independently (python3-cryptography) and records each request whole.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/runtimes/adapters/log_upload_adapters.hpp"
#include "runtime/src/utils/api/get_config.hpp"
#include "runtime/src/utils/api/get_script.hpp"
#include "runtime/src/utils/api/key_pair.hpp"
#include "runtime/src/utils/api/pcap_upload.hpp"
#include "runtime/src/utils/api/post_ssid.hpp"
#include "runtime/src/utils/api/put_device_state_request.hpp"
#include "runtime/src/utils/api/utils.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/tests/api/support.hpp"
#include "testing/peak_growth.hpp"
#include "testing/peers/fake_backend.hpp"

namespace tarnwick {
namespace {

using Json = nlohmann::json;
using testing::FakeBackend;
namespace api = utils::api;

struct Device {
  std::string key = *api::generate_private_key();
  Uuid uid;
  std::string uid_text;
  explicit Device(std::uint8_t n) {
    uid.bytes.fill(n);
    uid.bytes[6] = 0x30;
    uid_text = uid.to_string();
  }
  FakeBackend::Device peer() const { return {uid_text, *api::public_key_pem(key)}; }
};

class BackendClient : public ::testing::Test {
 protected:
  static Device& device_a() {
    static Device d(0x11);
    return d;
  }
  static Device& device_b() {
    static Device d(0x22);
    return d;
  }

  // The process's global state outlives each test, and with it the client built on these.
  static inline asio::thread_pool pool{3};
  static inline utils::ManualMonotonicClock clock{utils::MonotonicClock::time_point{} + std::chrono::hours(1)};
  std::shared_ptr<testing::RecordingHead> head = std::make_shared<testing::RecordingHead>();
  FakeBackend backend{{device_a().peer(), device_b().peer()}, "/gw"};

  void init(const Device& d, std::string gateway) {
    api::ApiClientEnvironment env;
    env.blocking_pool = pool.get_executor();
    env.head = head;
    env.monotonic_clock = &clock;
    env.extra_ca_file = FakeBackend::ca_file();
    GlobalState::init({.private_key = api::SharedPem(d.key), .sensor_gateway_url = std::move(gateway), .version = "1.42.0",
                       .commit_hash = std::string(40, 'c'), .customer_uid = d.uid, .device_uid = d.uid},
                      std::move(env));
  }
  void SetUp() override { init(device_a(), backend.gateway_url()); }
  std::string dev(const std::string& tail) const { return "/device/" + device_a().uid_text + tail; }

  template <class T>
  T run(asio::awaitable<T> task) {
    return testing::run_on(pool, std::move(task));
  }

};


TEST_F(BackendClient, SignedRequestsCarryDefaultHeadersSignatureAndDigest) {
  backend.script(Json::array({
      {{"method", "POST"}, {"path", dev("/ssids")},
       {"replies", {{{"status", 201}, {"body", R"({"ssid":"caf\u00e9 \"q\"","uid":"u1","hidden":false})"}},
                    {{"status", 304}},
                    {{"status", 400}, {"body", "bad"}}}}},
      {{"method", "PUT"}, {"path", dev("/status")}, {"replies", {{{"status", 204}}, {{"status", 500}, {"body", ""}}}}},
  }));
  auto created = run(api::post_ssid("caf\xC3\xA9 \"q\""));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(created->uid, std::optional<std::string>("u1"));
  auto same = run(api::post_ssid("home"));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, (api::AutoConfiguredSsid{"home", std::nullopt, false}));
  auto refused = run(api::post_ssid("home"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Error while trying to auto-configure SSID - 400 Bad Request bad");

  ASSERT_TRUE(run(api::put_device_state_request(api::DeviceStatus::WaitConfig)).has_value());
  auto failed = run(api::put_device_state_request(api::DeviceStatus::RunTest));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Error response from server - ");

  auto records = backend.records();
  ASSERT_EQ(records.size(), 5u);
  for (const auto& r : records) {
    EXPECT_EQ(r["signature"], "valid") << r.dump();
    EXPECT_EQ(r["digest"], "valid") << r.dump();
    EXPECT_EQ(FakeBackend::header_text(r, "X-Sensor-Version"), "1.42.0");
    EXPECT_EQ(FakeBackend::header_text(r, "X-Sensor-Platform"), "tarnwick");
    EXPECT_EQ(FakeBackend::header_text(r, "Content-Type"), "application/json");
    EXPECT_TRUE(std::string(r["path"]).starts_with("/gw/device/"));
  }
  EXPECT_EQ(records[0]["body"], "{\"hidden\":false,\"ssid\":\"caf\xC3\xA9 \\\"q\\\"\"}");
  EXPECT_EQ(records[3]["method"], "PUT");
  EXPECT_EQ(records[3]["body"], R"({"status_code":"wait_config"})");
  EXPECT_EQ(records[4]["body"], R"({"status_code":"run_test"})");
  // Every answer from the gateway cleared the unreachable state.
  EXPECT_EQ(head->calls(), std::vector<std::string>(5, "ClearError(7)"));
}

TEST_F(BackendClient, ConfigFetchIsConditionalOnTheHashAndReadsEveryStatus) {
  const std::string config = R"({"global":{"procedures":[{"name":"dns","version":"1"}],"restrictions":[],"test_unmanaged_networks":false},
    "ethernet":{},"wifi":{}})";
  backend.script(Json::array({{{"method", "GET"}, {"path", dev("/config")},
                               {"replies", {{{"status", 200}, {"headers", {{"X-Config-Hash", "h1"}}}, {"body", config}},
                                            {{"status", 304}},
                                            {{"status", 204}},
                                            {{"status", 200}, {"body", config}},
                                            {{"status", 500}, {"body", "x"}}}}}}));
  auto first = run(api::get_config(std::nullopt));
  ASSERT_TRUE(first.has_value()) << kind_name(first.error().kind()) << ": " << first.error().message().substr(0, 300);
  ASSERT_TRUE(std::holds_alternative<api::ConfigUpdated>(*first)) << "updated";
  EXPECT_EQ(std::get<api::ConfigUpdated>(*first).hash, "h1");
  auto second = run(api::get_config("h1"));
  ASSERT_TRUE(second && std::holds_alternative<api::ConfigNotModified>(*second));
  auto third = run(api::get_config("h1"));
  ASSERT_TRUE(third && std::holds_alternative<api::ConfigNoConfiguration>(*third));
  auto no_hash = run(api::get_config(std::nullopt));
  ASSERT_FALSE(no_hash.has_value());
  EXPECT_EQ(no_hash.error().message(), "Error response from server - Could not retrieve config Hash");
  auto server_error = run(api::get_config(std::nullopt));
  ASSERT_FALSE(server_error.has_value());
  EXPECT_EQ(server_error.error().message(), "Error response from server - 500 Internal Server Error x");

  auto records = backend.records();
  ASSERT_EQ(records.size(), 5u);
  for (const auto& r : records) {
    EXPECT_EQ(r["signature"], "valid");
    EXPECT_EQ(r["digest"], "none");
    EXPECT_EQ(r["query"], "procedure_manifest_key=tovu");
    EXPECT_EQ(FakeBackend::header_text(r, "X-Config-Version"), "2");
  }
  EXPECT_EQ(FakeBackend::header_text(records[0], "X-Config-Hash"), "<absent>");
  EXPECT_EQ(FakeBackend::header_text(records[1], "X-Config-Hash"), "h1");
}

// Advances the manual clock past every retry pause as soon as one begins, counting them.
struct PauseSkipper {
  utils::ManualMonotonicClock& clock;
  std::atomic<bool> stop{false};
  std::atomic<int> pauses{0};
  std::thread thread{[this] {
    while (!stop) {
      if (clock.sleepers() > 0) {
        ++pauses;
        clock.advance(std::chrono::milliseconds(500));
        while (clock.sleepers() > 0 && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }};
  ~PauseSkipper() {
    stop = true;
    thread.join();
  }
};

TEST_F(BackendClient, ScriptDownloadRetriesRetryableRefusalsWithOneSignature) {
  const Json retryable = {{"status", 403}, {"body_json", {{"payload", {{"subcode", "retryable_error"}}}}}};
  const Json trade = {{"status", 403},
                      {"body_json", {{"payload", {{"subcode", "retryable_error"}, {"submessage", "Global Trade Error"}}}}}};
  Json nine_then_ok = Json::array();
  for (int i = 0; i < 9; ++i) nine_then_ok.push_back(retryable);
  nine_then_ok.push_back({{"status", 200}, {"body_gzip", "emit();"}});
  backend.script(Json::array({{{"method", "GET"}, {"path", dev("/procedures/")}, {"replies", nine_then_ok}}}));
  {
    PauseSkipper skipper{clock};
    auto script = run(api::get_script("dns test", "1.0"));
    ASSERT_TRUE(script.has_value()) << script.error().message();
    EXPECT_EQ(*script, "emit();");
    EXPECT_EQ(skipper.pauses.load(), 9);
  }
  auto records = backend.records();
  ASSERT_EQ(records.size(), 10u);
  for (const auto& r : records) {
    EXPECT_EQ(r["signature"], "valid");
    EXPECT_EQ(r["query"], "name=dns+test&version=1.0");
    EXPECT_EQ(FakeBackend::header_text(r, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(FakeBackend::header_text(r, "Signature"), FakeBackend::header_text(records[0], "Signature"));
    EXPECT_EQ(FakeBackend::header_text(r, "Signature-Input"), FakeBackend::header_text(records[0], "Signature-Input"));
  }

  struct Case {
    Json replies;
    std::string error;
    std::size_t requests;
  };
  Json trade_first = Json::array({trade}), trade_last = Json::array();
  for (int i = 0; i < 9; ++i) trade_first.push_back(retryable), trade_last.push_back(retryable);
  trade_first.push_back(retryable);
  trade_last.push_back(trade);
  const Case cases[] = {
      {trade_first, "Retryable error: Exceeded maximum retry attempts", 10},
      {trade_last, "Global trade restriction", 10},
      {Json::array({{{"status", 404}, {"body", "nope"}}}), "Failed to retrieve script id:gateway versionlatest: nope", 1},
      {Json::array({{{"status", 403}, {"body_json", {{"subcode", "retryable_error"}}}}}),
       "Failed to retrieve script id:gateway versionlatest: {\"subcode\":\"retryable_error\"}", 1},
      {Json::array({{{"status", 403}, {"body", "plain"}}}), "Failed to coerce emitted data to JSON value: ", 1},
      {Json::array({{{"status", 200}, {"body", "emit();"}}}), "Failed to retrieve script id:gateway versionlatest: invalid gzip body", 1},
  };
  for (const auto& c : cases) {
    FakeBackend peer({device_a().peer()});
    init(device_a(), peer.gateway_url());
    peer.script(Json::array({{{"method", "GET"}, {"path", dev("/procedures/")}, {"replies", c.replies}}}));
    PauseSkipper skipper{clock};
    auto r = run(api::get_script("gateway", "latest"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_EQ(peer.records().size(), c.requests) << c.error;
  }
}

// Error bodies are text in the charset their Content-Type names, UTF-8 when it names none.
TEST_F(BackendClient, ErrorBodiesAreDecodedWithTheirCharset) {
  const Json latin1 = {{"Content-Type", "text/plain; charset=iso-8859-1"}};
  const Json none = {{"Content-Type", "text/plain"}};
  backend.script(Json::array({
      {{"method", "GET"}, {"path", dev("/procedures/")},
       {"replies", {{{"status", 404}, {"headers", latin1}, {"body_hex", "636166e9"}},
                    {{"status", 404}, {"headers", none}, {"body_hex", "636166e9"}}}}},
      {{"method", "POST"}, {"path", dev("/ssids")},
       {"replies", {{{"status", 500}, {"headers", {{"Content-Type", "text/plain;charset=\"windows-1251\""}}},
                     {"body_hex", "cff0e8"}},
                    {{"status", 500}, {"headers", latin1}, {"body_hex", "efbbbf636166c3a9"}}}}},
  }));
  const std::string script_error = "Failed to retrieve script id:gateway versionlatest: ";
  auto named = run(api::get_script("gateway", "latest"));
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().message(), script_error + "caf\u00e9");
  auto unnamed = run(api::get_script("gateway", "latest"));
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().message(), script_error + "caf\ufffd");

  const std::string ssid_error = "Error while trying to auto-configure SSID - 500 Internal Server Error ";
  auto cyrillic = run(api::post_ssid("home"));
  ASSERT_FALSE(cyrillic.has_value());
  EXPECT_EQ(cyrillic.error().message(), ssid_error + "\u041f\u0440\u0438");
  auto marked = run(api::post_ssid("home"));  // a byte order mark decides over the charset
  ASSERT_FALSE(marked.has_value());
  EXPECT_EQ(marked.error().message(), ssid_error + "caf\u00e9");
}

TEST_F(BackendClient, PresignedUploadGoesUnsignedToAnotherHostAndKeepsItsQueryOutOfLogs) {
  backend.script(Json::array({{{"method", "PUT"}, {"path", "/storage/obj"}, {"signed", false},
                               {"replies", {{{"status", 403}, {"body", R"({"action":"immediate_deprovision"})"}}}}}}));
  log::Capture logs;
  const std::string url = backend.other_host_url() + "/gw/storage/obj?X-Amz-Signature=secretsig";
  auto outcome = run(api::upload_to_presigned_url(std::string("PK\x03\x04zip", 7), url, "pcap-1.zip", true));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->status, 403);
  EXPECT_TRUE(head->calls().empty());  // a storage host's refusal orders nothing
  auto r = backend.records().at(0);
  EXPECT_EQ(r["signature"], "unsigned");
  EXPECT_EQ(FakeBackend::header_text(r, "x-amz-server-side-encryption"), "AES256");
  EXPECT_EQ(FakeBackend::header_text(r, "Content-Disposition"), "attachment; filename=\"pcap-1.zip\"");
  EXPECT_EQ(FakeBackend::header_text(r, "Content-Type"), "<absent>");
  EXPECT_EQ(FakeBackend::header_text(r, "content-digest"), "<absent>");
  EXPECT_EQ(r["query"], "X-Amz-Signature=secretsig");
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find("secretsig"), std::string::npos) << e.message;
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("secretsig"), std::string::npos);
  }
  ASSERT_EQ(logs.with_message("Uploading pcap-1.zip to presigned url " + backend.other_host_url() + "/gw/storage/obj").size(), 1u);

  auto plain = run(api::upload_to_presigned_url("x", url, "f.zip", false));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(FakeBackend::header_text(backend.records().at(1), "x-amz-server-side-encryption"), "<absent>");
}

using tarnwick::testing::PeakGrowth;

constexpr std::size_t kCap = 16u * 1024u * 1024u;
constexpr std::size_t kHuge = 256u * 1024u * 1024u;
constexpr std::size_t kGrowthBoundMib = 64;
const std::string kConfig = R"({"global":{"procedures":[{"name":"dns","version":"1"}],"restrictions":[],"test_unmanaged_networks":false},"ethernet":{},"wifi":{}})";
const std::string kScriptError = "Failed to retrieve script id:gateway versionlatest: ";

// A gateway body over the cap is not read on and counts as empty: a config ends with its parsing
// error, a script with its gzip error; a script that unzips past the cap ends at the cap. Each
// within the bound, whether the body was announced long or sent in chunks.
TEST_F(BackendClient, GatewayBodiesOverTheCapEndAsUnreadableWithinTheBound) {
  struct Case {
    std::string what;
    Json reply;
    bool config;
    std::string error;  // the script's error text starts so
  };
  const Json hash = {{"X-Config-Hash", "h1"}};
  const Case cases[] = {
      {"config announced one byte over", {{"status", 200}, {"headers", hash}, {"body", kConfig}, {"pad_to", kCap + 1}}, true, ""},
      {"config sent in chunks", {{"status", 200}, {"headers", hash}, {"body", kConfig}, {"pad_to", kHuge}, {"chunked", true}},
       true, ""},
      {"script unzipping past the cap", {{"status", 200}, {"body_gzip", "emit();"}, {"pad_to", kHuge}}, false,
       kScriptError + "invalid gzip body: the script exceeds 16777216 bytes"},
      {"script unzipping one byte past", {{"status", 200}, {"body_gzip", "emit();"}, {"pad_to", kCap + 1}}, false,
       kScriptError + "invalid gzip body: the script exceeds 16777216 bytes"},
      {"script body itself over the cap", {{"status", 200}, {"body", "x"}, {"pad_to", kHuge}, {"chunked", true}}, false,
       kScriptError + "invalid gzip body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBackend peer({device_a().peer()});
    init(device_a(), peer.gateway_url());
    peer.script(Json::array({{{"method", "GET"}, {"path", dev(c.config ? "/config" : "/procedures/")}, {"replies", {c.reply}}}}));
    PeakGrowth growth;
    if (c.config) {
      auto r = run(api::get_config(std::nullopt));
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().kind(), TarnwickError::Kind::JsonParsingError) << r.error().message().substr(0, 200);
      }
    } else {
      auto r = run(api::get_script("gateway", "latest"));
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message().substr(0, 200);
      }
    }
    EXPECT_LE(growth.mib(), kGrowthBoundMib);
  }
}

TEST_F(BackendClient, BodiesAtTheCapAreStillRead) {
  backend.script(Json::array({
      {{"method", "GET"}, {"path", dev("/config")},
       {"replies", {{{"status", 200}, {"headers", {{"X-Config-Hash", "h1"}}}, {"body", kConfig}, {"pad_to", kCap}}}}},
      {{"method", "GET"}, {"path", dev("/procedures/")}, {"replies", {{{"status", 200}, {"body_gzip", "emit();"}, {"pad_to", kCap}}}}},
  }));
  auto config = run(api::get_config(std::nullopt));
  ASSERT_TRUE(config.has_value()) << config.error().message().substr(0, 200);
  EXPECT_TRUE(std::holds_alternative<api::ConfigUpdated>(*config));
  auto script = run(api::get_script("gateway", "latest"));
  ASSERT_TRUE(script.has_value()) << script.error().message().substr(0, 200);
  EXPECT_EQ(script->size(), kCap);
  EXPECT_TRUE(script->starts_with("emit();  "));
}

struct NoSecrets : api::SecretWriter {
  asio::awaitable<TarnwickResult<void>> set_secret(std::string, std::string) override { co_return TarnwickResult<void>{}; }
};

// The storage host's reply over the cap: the client keeps none of it and says why; the log upload
// judges the PUT by its status alone, and the capture upload's DEBUG line names the cap.
TEST_F(BackendClient, StorageReplyOverTheCapIsNotKept) {
  const std::string store = backend.other_host_url() + "/gw/store/obj?X-Amz-Signature=s";
  backend.script(Json::array({
      {{"method", "PUT"}, {"path", "/store/obj"}, {"signed", false},
       {"replies", {{{"status", 200}, {"body", "stored"}, {"pad_to", kHuge}, {"chunked", true}}}}},
      {{"method", "POST"}, {"path", dev("/diagnostics/actions/generate-direct-upload-url")},
       {"replies", {{{"status", 200}, {"body_json", {{"url", store}}}}}}},
  }));
  const std::string over = "error decoding response body: response body exceeds 16777216 bytes";
  {
    PeakGrowth growth;
    auto put = run(api::upload_to_presigned_url("zip", store, "f.zip", false));
    ASSERT_TRUE(put.has_value()) << put.error().message;
    EXPECT_EQ(put->status, 200);
    EXPECT_TRUE(put->body.empty());
    EXPECT_EQ(put->body_error.value_or(api::HttpError{}).message, over);
    EXPECT_LE(growth.mib(), kGrowthBoundMib);
  }
  {
    PeakGrowth growth;
    runtimes::adapters::ApiPresignedUploader uploader;
    auto stored = run(uploader.upload_to_presigned_url(store, "zip", "debug-logs.zip", false));
    ASSERT_TRUE(stored.has_value()) << kind_name(stored.error().kind()) << stored.error().message();
    EXPECT_EQ(stored->status, 200);
    EXPECT_LE(growth.mib(), kGrowthBoundMib);
  }
  {
    log::Capture logs(log::Level::Debug);
    NoSecrets secrets;
    PeakGrowth growth;
    auto uploaded = run(api::pcap_upload(secrets, "capture", "file-1", 1700000000, std::nullopt,
                                         entity_uploader::PcapUploadType::OnDemand));
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().message();
    EXPECT_EQ(logs.with_message("PCAP upload response (Code 200: OK): <unreadable body: " + over + ">").size(), 1u);
    EXPECT_LE(growth.mib(), kGrowthBoundMib);
  }
}

TEST_F(BackendClient, GatewayWithExplicitPortStillDeprovisionsAndReportsUnreachable) {
  backend.script(Json::array({{{"method", "PUT"}, {"path", dev("/status")},
                               {"replies", {{{"status", 403}, {"body_json", {{"action", "immediate_deprovision"}}}},
                                            {{"close", true}}}}}}));
  auto refused = run(api::put_device_state_request(api::DeviceStatus::RunTest));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(head->calls(), std::vector<std::string>{"DeleteProvisionedDevice"});
  auto dropped = run(api::put_device_state_request(api::DeviceStatus::RunTest));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind(), TarnwickError::Kind::RequestSendingError);
  EXPECT_EQ(head->calls().back(), "CreateError(7)");
}

TEST_F(BackendClient, ReprovisionedStateSignsWithTheNewKeyAndUid) {
  const std::string status_b = "/device/" + device_b().uid_text + "/status";
  backend.script(Json::array({{{"method", "PUT"}, {"path", dev("/status")}, {"replies", {{{"status", 200}}}}},
                              {{"method", "PUT"}, {"path", status_b}, {"replies", {{{"status", 200}}}}}}));
  ASSERT_TRUE(run(api::put_device_state_request(api::DeviceStatus::RunTest)).has_value());
  init(device_b(), backend.gateway_url());
  ASSERT_TRUE(run(api::put_device_state_request(api::DeviceStatus::RunTest)).has_value());
  auto records = backend.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["route_path"], status_b);
  EXPECT_EQ(records[0]["signature"], "valid");
  EXPECT_EQ(records[1]["signature"], "valid");
}

TEST_F(BackendClient, UnknownPathsAreRefused) {
  backend.script(Json::array());
  auto r = run(api::put_device_state_request(api::DeviceStatus::WaitConfig));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Error response from server - unknown path");
  EXPECT_EQ(backend.records().at(0)["known"], false);
}

}  // namespace
}  // namespace tarnwick
