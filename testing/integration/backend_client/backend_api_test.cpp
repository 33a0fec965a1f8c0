// The runtime loop's backend adapter against the loopback fake backend: which requests go signed,
// which go plain, and what each carries on the wire.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <thread>

#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/runtimes/qev/backend_api.hpp"
#include "runtime/src/utils/api/key_pair.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/tests/api/support.hpp"
#include "testing/peers/fake_backend.hpp"

namespace tarnwick {
namespace {

using Json = nlohmann::json;
using testing::FakeBackend;
namespace api = utils::api;
namespace qev = runtimes::qev;

class BackendApiTest : public ::testing::Test {
 protected:
  static const std::string& key() {
    static const std::string k = *api::generate_private_key();
    return k;
  }
  static Uuid device_uid() {
    Uuid uid;
    uid.bytes.fill(0x33);
    uid.bytes[6] = 0x30;
    return uid;
  }

  // The process's global state outlives each test, and with it the client built on these.
  static inline asio::thread_pool pool{3};
  static inline utils::ManualMonotonicClock clock{utils::MonotonicClock::time_point{} + std::chrono::hours(1)};
  std::shared_ptr<testing::RecordingHead> head = std::make_shared<testing::RecordingHead>();
  FakeBackend backend{{{device_uid().to_string(), *api::public_key_pem(key())}}, "/gw"};
  qev::ApiBackend api_backend{pool.get_executor(), environment()};

  api::ApiClientEnvironment environment() const {
    api::ApiClientEnvironment env;
    env.blocking_pool = pool.get_executor();
    env.head = head;
    env.monotonic_clock = &clock;
    env.extra_ca_file = FakeBackend::ca_file();
    return env;
  }
  void init(std::string gateway, std::string private_key = key()) {
    GlobalState::init({.private_key = api::SharedPem(std::move(private_key)), .sensor_gateway_url = std::move(gateway),
                       .version = "1.42.0", .commit_hash = std::string(40, 'c'), .customer_uid = device_uid(),
                       .device_uid = device_uid()},
                      environment());
  }
  void SetUp() override { init(backend.gateway_url()); }
  std::string dev(const std::string& tail) const { return "/device/" + device_uid().to_string() + tail; }

  template <class T>
  T run(asio::awaitable<T> task) {
    return testing::run_on(pool, std::move(task));
  }
  // A loopback port nothing listens on.
  static int closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
  }
};

TEST_F(BackendApiTest, ProvisioningPostIsPlainAndSendsTheBodyByteForByte) {
  backend.script(Json::array({{{"method", "POST"}, {"path", "/sensor/actions/provision"}, {"signed", false},
                               {"replies", {{{"status", 200}, {"body", R"({"uid":"u"})"}},
                                            {{"status", 200}, {"body", "{\"ui"}, {"truncate", true}}}}}}));
  // Neither compact nor sorted: a plain POST must not rewrite what it was given.
  const std::string body = "{\"z\": 1, \"a\": \"caf\xC3\xA9\"}";
  auto reply = run(api_backend.post_plain_json(backend.gateway_url() + "/sensor/actions/provision", body));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, std::optional<std::string>(R"({"uid":"u"})"));

  // No middleware either to read a body that broke off as empty: it is unreadable, not an error.
  auto cut = run(api_backend.post_plain_json(backend.gateway_url() + "/sensor/actions/provision", "{}"));
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, std::nullopt);

  auto r = backend.records().at(0);
  EXPECT_EQ(r["signature"], "unsigned");
  EXPECT_EQ(r["body"], body);
  EXPECT_EQ(FakeBackend::header_text(r, "Content-Type"), "application/json");
  for (const char* absent : {"X-Sensor-Version", "X-Sensor-Platform", "content-digest", "Expect"})
    EXPECT_EQ(FakeBackend::header_text(r, absent), "<absent>") << absent;
  // No middleware: the gateway's answer neither clears nor raises anything.
  EXPECT_TRUE(head->calls().empty());
}

TEST_F(BackendApiTest, UnsignedGetCarriesTheDefaultHeadersAndReadsStatusAndBody) {
  backend.script(Json::array({{{"method", "GET"}, {"path", dev("/connectivity")}, {"signed", false},
                               {"replies", {{{"status", 200}, {"body", "Success"}}}}}}));
  const std::string url = backend.gateway_url() + dev("/connectivity");
  auto reply = run(api_backend.get_unsigned(backend.gateway_url(), url));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, std::optional<std::string>("Success"));

  auto r = backend.records().at(0);
  EXPECT_EQ(r["signature"], "unsigned");
  EXPECT_EQ(r["body"], "");
  EXPECT_EQ(FakeBackend::header_text(r, "X-Sensor-Version"), "1.42.0");
  EXPECT_EQ(FakeBackend::header_text(r, "X-Sensor-Platform"), "tarnwick");
  EXPECT_EQ(FakeBackend::header_text(r, "Content-Type"), "<absent>");
  // The client built on the gateway URL has the middleware.
  EXPECT_EQ(head->calls().front(), "ClearError(7)");
}

TEST_F(BackendApiTest, SignedPostVerifiesAtTheBackendWithItsExtraHeader) {
  backend.script(Json::array({{{"method", "POST"}, {"path", "/configure-device"}, {"signed", true},
                               {"replies", {{{"status", 201}, {"body", "made"}}}}}}));
  auto reply = run(api_backend.post_signed_json(backend.gateway_url() + "/configure-device",
                                                {{"X-device-uid", device_uid().to_string()}},
                                                R"({"model_number": null, "device_name": "pc"})"));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, std::optional<std::string>("made"));

  auto r = backend.records().at(0);
  EXPECT_EQ(r["route_path"], "/configure-device");
  EXPECT_EQ(r["signature"], "valid") << r.dump();
  EXPECT_EQ(r["digest"], "valid") << r.dump();
  EXPECT_EQ(r["body"], R"({"device_name":"pc","model_number":null})");
  EXPECT_EQ(FakeBackend::header_text(r, "X-device-uid"), device_uid().to_string());
  EXPECT_EQ(FakeBackend::header_text(r, "Content-Type"), "application/json");
  EXPECT_EQ(FakeBackend::header_text(r, "X-Sensor-Version"), "1.42.0");
}

TEST_F(BackendApiTest, SignedPostFailsBeforeSendingWhenItCannotSign) {
  backend.script(Json::array({{{"method", "POST"}, {"path", "/configure-device"}, {"replies", {{{"status", 201}}}}}}));
  auto not_json = run(api_backend.post_signed_json(backend.gateway_url() + "/configure-device", {}, "{device"));
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error().kind(), TarnwickError::Kind::InvalidArgumentError);

  init(backend.gateway_url(), "-----BEGIN RSA PRIVATE KEY-----\nnot a key\n-----END RSA PRIVATE KEY-----\n");
  auto unsigned_key = run(api_backend.post_signed_json(backend.gateway_url() + "/configure-device", {}, "{}"));
  ASSERT_FALSE(unsigned_key.has_value());
  EXPECT_EQ(unsigned_key.error().message().find("not a key"), std::string::npos);
  EXPECT_TRUE(backend.records().empty());
}

TEST_F(BackendApiTest, AnErrorStatusIsAReplyForEveryKindOfRequest) {
  backend.script(Json::array({
      {{"method", "GET"}, {"path", dev("/connectivity")}, {"signed", false}, {"replies", {{{"status", 503}, {"body", "down"}}}}},
      {{"method", "POST"}, {"path", "/configure-device"}, {"replies", {{{"status", 503}, {"body", "down"}}}}},
      {{"method", "POST"}, {"path", "/sensor/actions/provision"}, {"signed", false},
       {"replies", {{{"status", 503}, {"body", "down"}}}}},
  }));
  const std::string gw = backend.gateway_url();
  struct Case {
    const char* name;
    std::function<std::expected<qev::HttpReply, std::string>()> call;
  };
  auto text = [](auto result) -> std::expected<qev::HttpReply, std::string> {
    if (!result) return std::unexpected(result.error().message());
    return *result;
  };
  const Case cases[] = {
      {"get_unsigned", [&] { return text(run(api_backend.get_unsigned(gw, gw + dev("/connectivity")))); }},
      {"post_signed_json", [&] { return text(run(api_backend.post_signed_json(gw + "/configure-device", {}, "{}"))); }},
      {"post_plain_json", [&] { return text(run(api_backend.post_plain_json(gw + "/sensor/actions/provision", "{}"))); }},
  };
  for (const auto& c : cases) {
    auto reply = c.call();
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
    EXPECT_EQ(reply->status, 503) << c.name;
    EXPECT_EQ(reply->body, std::optional<std::string>("down")) << c.name;
  }
  EXPECT_EQ(backend.records().size(), 3u);
}

TEST_F(BackendApiTest, RefusedConnectionIsAnErrorThatKeepsTheQueryOut) {
  const std::string gw = "https://localhost:" + std::to_string(closed_port());
  init(gw);
  log::Capture logs;
  auto get = run(api_backend.get_unsigned(gw, gw + "/device/x/connectivity?token=s3cret"));
  ASSERT_FALSE(get.has_value());
  auto plain = run(api_backend.post_plain_json(gw + "/sensor/actions/provision?token=s3cret", "{}"));
  ASSERT_FALSE(plain.has_value());
  auto signed_post = run(api_backend.post_signed_json(gw + "/configure-device", {}, "{}"));
  ASSERT_FALSE(signed_post.has_value());
  EXPECT_EQ(signed_post.error().kind(), TarnwickError::Kind::RequestSendingError);

  for (const std::string& text : {get.error().message(), get.error().debug(), plain.error().message(),
                                  plain.error().debug(), signed_post.error().message()}) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
  for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
}

TEST_F(BackendApiTest, RequestFunctionsReachTheirRoutes) {
  backend.script(Json::array({
      {{"method", "PUT"}, {"path", dev("/status")}, {"replies", {{{"status", 204}}}}},
      {{"method", "POST"}, {"path", dev("/ssids")}, {"replies", {{{"status", 304}}, {{"status", 400}, {"body", "no"}}}}},
      {{"method", "GET"}, {"path", dev("/procedures/")}, {"replies", {{{"status", 200}, {"body_gzip", "emit();"}}}}},
  }));
  api_backend.spawn_put_device_state(qev::DeviceStatus::WaitConfig);
  api_backend.spawn_put_device_state(qev::DeviceStatus::RunTest);
  // The reports run detached; wait (boundedly) until both have arrived.
  for (int i = 0; i < 1000 && backend.records().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::string> statuses;
  for (const auto& r : backend.records()) {
    EXPECT_EQ(r["route_path"], dev("/status"));
    EXPECT_EQ(r["signature"], "valid");
    statuses.push_back(r["body"]);
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{R"({"status_code":"run_test"})", R"({"status_code":"wait_config"})"}));

  EXPECT_TRUE(run(api_backend.post_ssid("home")).has_value());
  auto refused = run(api_backend.post_ssid("home"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TarnwickError::Kind::AutoConfiguredSsidError);
  auto script = run(api_backend.get_script("gateway", "latest"));
  ASSERT_TRUE(script.has_value()) << script.error().message();
  EXPECT_EQ(*script, "emit();");
}

}  // namespace
}  // namespace tarnwick
