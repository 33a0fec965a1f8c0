/*
 * Checks the qev runtime's startup requests against a fake backend and in-memory global state.
 * These cover choosing the gateway URL from a stored device or a provisioning token, the
 * connectivity probe, the system-info body and its signed POST, and the global-trade status check.
 * Coroutine calls are driven through run_sync. Each test then reads back the requests the backend
 * recorded, the log events held by log::Capture, and the kind or message of any returned error.
 */
#include "runtime/src/runtimes/qev/startup_requests.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "runtime/src/utils/log.hpp"
#include "token_fixture.hpp"

namespace tarnwick::runtimes::qev {
namespace {

using namespace testing;

// The request URL and header checks below expect this UUID written in lowercase.
const Uuid kDevice = *Uuid::parse("3F2504E0-4F89-31D3-9A0C-0305E82C3301");

// Global state held in memory: get returns what set last stored, and an empty optional before
// that, which post_system_info reports as GlobalStateNotInitialized.
struct FakeGlobal : GlobalStateCell {
  std::optional<GlobalStateValues> values;
  std::optional<GlobalStateValues> get() const override { return values; }
  void set(GlobalStateValues v) override { values = std::move(v); }
};

// A stored device's URL comes back unchanged. A token made with either generated key is decrypted,
// and the URL inside it is returned as written, so one result keeps its trailing slash and the
// other has none. A token made with neither key fails with a Fernet decryption error, which is
// logged once with the error message appended.
TEST(GatewayUrl, StoredDeviceUnchangedTokenDecodedProductionFirst) {
  ProvisionedDevice device{kDevice, kDevice, "Acme", "https://stored.test/"};
  EXPECT_EQ(gateway_url(ProvisioningInput(device)), "https://stored.test/");
  const auto& t = tokens();
  EXPECT_EQ(gateway_url(ProvisioningToken{t.tokens.at("production"), t.staging, t.production}, token_clock),
            "https://gw.test/");
  EXPECT_EQ(gateway_url(ProvisioningToken{t.tokens.at("staging"), t.staging, t.production}, token_clock),
            "https://gw.test");
  log::Capture logs;
  auto failed = gateway_url(ProvisioningToken{t.tokens.at("foreign"), t.staging, t.production}, token_clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), TarnwickError::Kind::FernetDecryptionError);
  EXPECT_EQ(logs.with_message("Error while trying to decode the provisioning token for device gateway URL: " +
                              failed.error().message())
                .size(),
            1u);
  // No log event may contain the rejected token text or the production key.
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find(t.tokens.at("foreign")), std::string::npos);
    EXPECT_EQ(e.message.find(t.production), std::string::npos);
  }
}

// A reply counts as reachable only when its body is exactly "Success", with 200 and 204 both
// accepted; case, a trailing newline, an empty body or no body make it unreachable. Error logging
// is separate: other bodies with status 200 log nothing, other statuses log "failed" plus the body
// when there is one, and a transport failure logs "error" plus its message.
TEST(Connectivity, OnlyAnExactSuccessBodyIsReachable) {
  struct Case {
    std::expected<HttpReply, ForeignError> reply;
    bool reachable;
    const char* logged;  // nullptr: no event
  };
  const std::vector<Case> cases = {
      {HttpReply{200, "Success"}, true, nullptr},
      {HttpReply{204, "Success"}, true, nullptr},
      {HttpReply{200, "success"}, false, nullptr},
      {HttpReply{200, "Success\n"}, false, nullptr},
      {HttpReply{200, ""}, false, nullptr},
      {HttpReply{200, std::nullopt}, false, nullptr},
      {HttpReply{503, "down"}, false, "Check connectivity failed: down"},
      {HttpReply{404, std::nullopt}, false, "Check connectivity failed"},
      {std::unexpected(ForeignError("connection refused", "Refused")), false, "Check connectivity error: connection refused"},
  };
  for (const auto& c : cases) {
    Journal j;
    FakeBackend backend(j);
    // The fallback reply answers every connectivity request, so each case sees only its own reply.
    backend.connectivity.fallback = c.reply;
    log::Capture logs;
    EXPECT_EQ(run_sync(check_connectivity(backend, "https://gw.test/", kDevice)), c.reachable);
    ASSERT_EQ(backend.requests.size(), 1u);
    // The path is appended after a slash even though the base already ends in one, giving the
    // double slash, and the device UUID appears in lowercase.
    EXPECT_EQ(backend.requests[0].url, "https://gw.test//device/3f2504e0-4f89-31d3-9a0c-0305e82c3301/connectivity");
    auto errors = logs.events();
    // Only error-level events are compared; events at other levels may be present and are ignored.
    std::erase_if(errors, [](const log::Event& e) { return e.level != log::Level::Error; });
    if (c.logged) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].message, c.logged);
      EXPECT_EQ(errors[0].target, "tarnwick::utils::api::check_connectivity");
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

// Keys come out in sorted order; the two group UIDs are left out when absent, while an absent
// device name or model number is written as null.
TEST(SystemInfo, BodyIsSortedAndLeavesOutAbsentGroups) {
  EXPECT_EQ(system_info_body({"pc-1", "Linux", "X1"}, "dg", "hn"),
            R"({"dash_group_uid":"dg","device_name":"pc-1","hierarchy_node_uid":"hn","model_number":"X1"})");
  EXPECT_EQ(system_info_body({}, std::nullopt, std::nullopt), R"({"device_name":null,"model_number":null})");
}

// Without global state the call fails before any request is made. With it, the body goes to
// configure-device under the stored gateway URL, with the device UID as the only header. A 200
// reply still fails, with the reply body in the message, and a 500 with no body maps to
// UnhandledApiError.
TEST(SystemInfo, PostIsSignedToTheStateGatewayAndOnly201Succeeds) {
  Journal j;
  FakeBackend backend(j);
  FakeGlobal global;
  EXPECT_EQ(run_sync(post_system_info(backend, global, {}, {}, {})).error().kind(),
            TarnwickError::Kind::GlobalStateNotInitialized);
  EXPECT_TRUE(backend.requests.empty());
  global.values = GlobalStateValues{utils::api::SharedPem("pem"), "https://gw.test", "1.0", "abc", kDevice, kDevice};
  EXPECT_TRUE(run_sync(post_system_info(backend, global, {"pc", {}, {}}, "dg", {})));
  ASSERT_EQ(backend.requests.size(), 1u);
  // The stored gateway URL has no trailing slash, so a single slash separates it from the path.
  EXPECT_EQ(backend.requests[0].url, "https://gw.test/configure-device");
  EXPECT_EQ(backend.requests[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"X-device-uid", "3f2504e0-4f89-31d3-9a0c-0305e82c3301"}}));
  EXPECT_EQ(backend.requests[0].body, R"({"dash_group_uid":"dg","device_name":"pc","model_number":null})");
  backend.signed_replies.fallback = HttpReply{200, "ok"};
  auto not_created = run_sync(post_system_info(backend, global, {}, {}, {}));
  ASSERT_FALSE(not_created);
  EXPECT_EQ(not_created.error().message(), "Error response from server - ok");
  backend.signed_replies.fallback = HttpReply{500, std::nullopt};
  EXPECT_EQ(run_sync(post_system_info(backend, global, {}, {}, {})).error().kind(), TarnwickError::Kind::UnhandledApiError);
}

// The journal shows the check fetches the latest gateway script. The default reply and an ordinary
// error both give false; only the global-trade error gives true.
TEST(GlobalTrade, RestrictedOnlyOnTheTradeError) {
  Journal j;
  FakeBackend backend(j);
  EXPECT_FALSE(run_sync(check_global_trade_status(backend)));
  EXPECT_EQ(j, Journal{"get_script gateway latest"});
  backend.scripts.fallback = std::unexpected(fake_error("not found"));
  EXPECT_FALSE(run_sync(check_global_trade_status(backend)));
  backend.scripts.fallback = std::unexpected(TarnwickError::global_trade_error());
  EXPECT_TRUE(run_sync(check_global_trade_status(backend)));
}

}  // namespace
}  // namespace tarnwick::runtimes::qev
