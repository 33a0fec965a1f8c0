/*
 * Checks configure_runtime, which takes run parameters (a provisioning token or a stored device),
 * a network interface and a set of services. It provisions or loads the device, saves the key,
 * sets the global state and records the device. Every fake writes into one shared Journal, so
 * tests assert the exact order of calls. Cases cover token provisioning, failures with their
 * error-state lines, stored devices, when the global state is replaced, private-key traces on the
 * heap, and MAC parsing.
 */
#include "runtime/src/runtimes/qev/configure_runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/thread_pool.hpp>

#include <functional>

#include "fakes.hpp"
#include "runtime/src/runtimes/qev/backend_adapters.hpp"
#include "testing/allocation_watch/allocation_watch.hpp"
#include "runtime/src/utils/log.hpp"
#include "token_fixture.hpp"

namespace tarnwick::runtimes::qev {
namespace {

using namespace testing;

// The uid the fake backend returns; it differs from local_uid, so tests can tell which one is
// kept.
const Uuid kResponseUid = *Uuid::parse("11111111-2222-3333-4444-555555555555");
const std::string kProvisionUrl = "https://gw.test//sensor/actions/provision";

// Members initialise in declaration order: the journal before the fakes that write to it, and the
// fakes before the services that refer to them.
struct ConfigureWorld {
  Journal j;
  FakeStates states{j};
  FakeVault vault{j};
  FakeBackend backend{j};
  FakeKeys keys{j};
  FakeGlobalState global{j};
  // AGENT-7 is the serial sent as sensor_serial and the source of local_uid.
  utils::os::IdentitySources identity{[] { return std::optional<std::string>("AGENT-7"); },
                                      [] { return std::expected<std::string, std::string>("unused"); }};
  ConfigureServices services{states, vault, backend, keys, global, identity, token_clock};
  models::NetworkInterface interface{"wlan0", "aa-bb-cc-dd-ee-0f", {}, "Wi-Fi", "wifi"};
  // The uid this machine's serial yields; passing it to device_params makes a stored device match
  // this host.
  Uuid local_uid = utils::os::device_uid_from_id("AGENT-7");

  // which picks a token from the fixture by name; the cases use production, staging and foreign.
  RuntimeParams token_params(const std::string& which = "production") {
    RuntimeParams p;
    p.app_version = "2.1.0";
    p.commit_hash = std::string(40, 'a');
    p.provisioning = ProvisioningToken{tokens().tokens.at(which), tokens().staging, tokens().production};
    return p;
  }
  // Stored-device parameters; a uid other than local_uid is rejected as a changed device.
  RuntimeParams device_params(Uuid uid) {
    RuntimeParams p = token_params();
    p.provisioning = ProvisionedDevice{uid, kResponseUid, "Acme", "https://gw.test"};
    return p;
  }
  // run_sync drives the coroutine to completion, so each call is one whole configure pass.
  TarnwickResult<Configuration> configure(const RuntimeParams& p) {
    return run_sync(configure_runtime(p, interface, services));
  }
  // The fallback reply answers every request, including repeats across passes.
  void backend_accepts() {
    backend.plain_replies.fallback = HttpReply{
        201, R"({"uid":"11111111-2222-3333-4444-555555555555","customer_uid":"0b5c3e4a-1111-4222-8333-444455556666","customer_name":"Acme"})"};
  }
};

struct Configure : ::testing::Test, ConfigureWorld {};

TEST_F(Configure, TokenProvisionsAndStoresTheDevice) {
  backend_accepts();
  log::Capture logs;
  auto configured = configure(token_params());
  ASSERT_TRUE(configured) << configured.error().message();
  // On the token path, the global state is set before the device is recorded; the stored-device
  // path records first.
  EXPECT_EQ(j, (Journal{"generate_private_key", "POST " + kProvisionUrl, "SetSecret private_key",
                        "GlobalState::set 11111111-2222-3333-4444-555555555555",
                        "UpdateProvisionedDevice 11111111-2222-3333-4444-555555555555"}));
  // The request body, member by member and in order.
  auto body = nlohmann::ordered_json::parse(backend.requests.at(0).body);
  std::vector<std::pair<std::string, std::string>> members;
  for (auto& [k, v] : body.items()) members.emplace_back(k, v.get<std::string>());
  // The MAC arrives as colons in upper case from the interface's dashed lower-case form, and uid
  // is local_uid, not the backend's uid.
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{
                         {"authentication_public_key", "PUBLIC-KEY-PEM"},
                         {"customer_uid", "0b5c3e4a-1111-4222-8333-444455556666"},
                         {"mac_address", "AA:BB:CC:DD:EE:0F"},
                         {"platform_name", "tarnwick"},
                         {"provision_token", "reg-secret-9f"},
                         {"sensor_serial", "AGENT-7"},
                         {"uid", local_uid.to_string()}}));
  EXPECT_EQ(vault.secrets.at("private_key"), kPrivateKey);
  EXPECT_EQ(global.values->private_key, kPrivateKey);
  // The trailing slash comes from the production token's gateway URL.
  EXPECT_EQ(global.values->sensor_gateway_url, "https://gw.test/");
  EXPECT_EQ(global.values->version, "2.1.0");
  // The backend's UID is the one kept.
  EXPECT_EQ(configured->device.uid, kResponseUid);
  ASSERT_TRUE(configured->fresh_payload);
  EXPECT_EQ(configured->fresh_payload->dashgroup_uid, "dg-1");
  // No secret in any log line.
  auto without_token = body;
  without_token.erase("provision_token");
  EXPECT_EQ(logs.with_message("Provisioning device with details: " + without_token.dump()).size(), 1u);
  // Every message and every field of every log event is searched for each secret, including the
  // raw tokens.
  for (const auto& e : logs.events()) {
    for (const std::string& secret : {std::string("reg-secret-9f"), std::string("PRIVATE-KEY-MATERIAL"),
                                      tokens().tokens.at("production"), tokens().production, tokens().staging}) {
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
      for (const auto& f : e.fields) EXPECT_EQ(f.value.find(secret), std::string::npos);
    }
  }
}

// The staging token has no trailing slash on its gateway URL and carries no dashgroup.
TEST_F(Configure, StagingKeyTokenWithoutGroupsProvisionsToo) {
  backend_accepts();
  auto configured = configure(token_params("staging"));
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->device.sensor_gateway_url, "https://gw.test");
  EXPECT_EQ(backend.requests.at(0).url, "https://gw.test/sensor/actions/provision");
  EXPECT_FALSE(configured->fresh_payload->dashgroup_uid);
}

// Each case injects one fault into a fresh world, then checks the error kind, the error-state
// journal lines, and that neither the global state nor the device record was touched.
TEST(ConfigureFailures, EachRaisesItsStateAndEndsWithItsError) {
  struct Case {
    const char* name;
    std::function<void(ConfigureWorld&, RuntimeParams&)> arrange;
    TarnwickError::Kind kind;
    Journal states;
    std::string message;  // empty: not checked
  };
  // states lists the only journal lines beginning with "Create" that each case may leave.
  const std::vector<Case> cases = {
      {"foreign token", [](ConfigureWorld& w, RuntimeParams& p) { p = w.token_params("foreign"); },
       TarnwickError::Kind::FernetDecryptionError, {"CreateError 2"}, ""},
      {"unreadable MAC", [](ConfigureWorld& w, RuntimeParams&) { w.interface.mac_address = "aa:bb:cc:dd:ee"; },
       TarnwickError::Kind::MacAddressParsingError, {"CreateError 1"}, ""},
      {"empty MAC", [](ConfigureWorld& w, RuntimeParams&) { w.interface.mac_address = ""; },
       TarnwickError::Kind::MacAddressParsingError, {"CreateError 1"}, ""},
      {"refused with empty body", [](ConfigureWorld& w, RuntimeParams&) { w.backend.plain_replies.fallback = HttpReply{403, ""}; },
       TarnwickError::Kind::ProvisioningError, {"CreateError 3"}, "Failed to provision device -  for URL " + kProvisionUrl},
      {"200 without customer_name",
       [](ConfigureWorld& w, RuntimeParams&) {
         // A 200 without customer_name still fails, as UnhandledApiError.
         w.backend.plain_replies.fallback =
             HttpReply{200, R"({"uid":"11111111-2222-3333-4444-555555555555","customer_uid":"0b5c3e4a-1111-4222-8333-444455556666"})"};
       },
       TarnwickError::Kind::UnhandledApiError, {"CreateError 3"}, ""},
      {"transport failure",
       [](ConfigureWorld& w, RuntimeParams&) { w.backend.plain_replies.fallback = std::unexpected(ForeignError("refused", "Refused")); },
       TarnwickError::Kind::UnhandledApiError, {"CreateError 3"}, "refused"},
      {"secret not saved", [](ConfigureWorld& w, RuntimeParams&) { w.backend_accepts(); w.vault.set_secret_fails = true; },
       TarnwickError::Kind::InvalidArgumentError, {"CreateError 3"}, ""},
  };
  // A new world per case keeps journals and fake state from leaking between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigureWorld w;
    RuntimeParams p = w.token_params();
    c.arrange(w, p);
    auto r = w.configure(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    Journal states;
    // rfind with position 0 is a prefix test, keeping only lines that start with "Create".
    for (auto& line : w.j) if (line.rfind("Create", 0) == 0) states.push_back(line);
    EXPECT_EQ(states, c.states);
    EXPECT_FALSE(w.global.values);
    EXPECT_TRUE(w.vault.updated.empty());
  }
}

TEST(ConfigureKeyCopies, NoCopyOfThePrivateKeyGoesBackToTheHeapUnwiped) {
  // Behind the loop the program's own global state, on a cell of the test's own. Two passes each,
  // as the loop configures once per pass.
  asio::thread_pool pool(1);
  utils::api::ApiClientEnvironment environment;
  environment.blocking_pool = pool.get_executor();
  // Each row sets up the fakes once, picks parameters per pass, and says whether each pass should
  // succeed.
  struct Row {
    const char* name;
    std::function<void(ConfigureWorld&)> arrange;
    std::function<RuntimeParams(ConfigureWorld&, int pass)> params;
    bool configured;
  };
  const Row rows[] = {
      {"a token provisions, the next pass reads the stored key", [](ConfigureWorld& w) { w.backend_accepts(); },
       [](ConfigureWorld& w, int pass) { return pass == 0 ? w.token_params() : w.device_params(w.local_uid); }, true},
      {"a stored device, the same state kept on the next pass",
       [](ConfigureWorld& w) { w.vault.secrets["private_key"] = kPrivateKey; },
       [](ConfigureWorld& w, int) { return w.device_params(w.local_uid); }, true},
      {"the backend refuses the device after the key was made",
       [](ConfigureWorld& w) { w.backend.plain_replies.fallback = HttpReply{403, "no"}; },
       [](ConfigureWorld& w, int) { return w.token_params(); }, false},
      {"the key cannot be saved",
       [](ConfigureWorld& w) {
         w.backend_accepts();
         w.vault.set_secret_fails = true;
       },
       [](ConfigureWorld& w, int) { return w.token_params(); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConfigureWorld w;
    tarnwick::GlobalStateCell cell;
    // The real ProcessGlobalState over the test's own cell replaces FakeGlobalState, so key copies
    // pass through the real state code.
    ProcessGlobalState state(cell, environment);
    ConfigureServices services{w.states, w.vault, w.backend, w.keys, state, w.identity, token_clock};
    row.arrange(w);
    // The fakes' own copies (the key they hand out, the vault's record) outlive the watch.
    tarnwick::testing::AllocationWatch watch("PRIVATE-KEY-MATERIAL");
    // Two passes run on the same world and state, so the second sees what the first stored.
    for (int pass = 0; pass < 2; ++pass) {
      const RuntimeParams params = row.params(w, pass);
      auto configured = run_sync(configure_runtime(params, w.interface, services));
      EXPECT_EQ(configured.has_value(), row.configured) << pass;
    }
    // Only successful rows leave the key in the cell; it must still equal kPrivateKey.
    if (row.configured) {
      EXPECT_TRUE(cell.get()->private_key == kPrivateKey);
    }
    EXPECT_FALSE(watch.marker_freed());
  }
  // Waits for blocking-pool work posted by the API clients before the pool is destroyed.
  pool.join();
}

TEST_F(Configure, StoredDeviceOutcomes) {
  vault.secrets["private_key"] = kPrivateKey;
  auto good = configure(device_params(local_uid));
  ASSERT_TRUE(good);
  EXPECT_FALSE(good->fresh_payload);
  // A stored device makes no backend request; it reads the key, records the device, then sets the
  // state.
  EXPECT_EQ(j, (Journal{"GetSecret private_key", "UpdateProvisionedDevice " + local_uid.to_string(),
                        "GlobalState::set " + local_uid.to_string()}));
  EXPECT_TRUE(backend.requests.empty());

  j.clear();
  // The journal has no GetSecret, so a uid mismatch is caught before the key is read, and the
  // stored device is deleted.
  auto changed = configure(device_params(kResponseUid));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "Failed to provision device - Device UID has changed. Device must be re-provisioned.");
  EXPECT_EQ(j, (Journal{"DeleteProvisionedDevice", "CreateError 3"}));

  j.clear();
  // A failing vault read ends with InvalidArgumentError and keeps the stored device.
  vault.get_secret_fails = true;
  EXPECT_EQ(configure(device_params(local_uid)).error().kind(), TarnwickError::Kind::InvalidArgumentError);
  EXPECT_EQ(j, (Journal{"GetSecret private_key", "CreateError 3"}));

  j.clear();
  vault.get_secret_fails = false;
  // An empty vault means no key: the device is deleted and must be re-provisioned.
  vault.secrets.clear();
  EXPECT_EQ(configure(device_params(local_uid)).error().message(),
            "Failed to provision device - No private key found for provisioned device. Device must be re-provisioned.");
  EXPECT_EQ(j, (Journal{"GetSecret private_key", "DeleteProvisionedDevice", "CreateError 3"}));
}

TEST_F(Configure, GlobalStateIsReplacedOnlyWhenTheDeviceChanges) {
  vault.secrets["private_key"] = kPrivateKey;
  ASSERT_TRUE(configure(device_params(local_uid)));
  ASSERT_TRUE(configure(device_params(local_uid)));
  // Two passes with the same device set the global state only once.
  EXPECT_EQ(std::count_if(j.begin(), j.end(), [](auto& l) { return l.rfind("GlobalState::set", 0) == 0; }), 1);
  // Re-provisioned after a deprovision: a new key and a new device replace the state.
  backend_accepts();
  // Provisioning with a token gives a new key and device, and these replace the stored state.
  ASSERT_TRUE(configure(token_params()));
  EXPECT_EQ(global.values->device_uid, kResponseUid);
  EXPECT_EQ(global.values->sensor_gateway_url, "https://gw.test/");
}

TEST(MacAddress, ReadsTheThreeFormsOnly) {
  // Twelve bare hex digits, colon-separated and dash-separated forms all read case-insensitively
  // and print as upper case with colons.
  EXPECT_EQ(format_mac_address(*parse_mac_address("a1b2c3d4e5f6")), "A1:B2:C3:D4:E5:F6");
  EXPECT_EQ(format_mac_address(*parse_mac_address("a1:b2:c3:d4:e5:f6")), "A1:B2:C3:D4:E5:F6");
  EXPECT_EQ(format_mac_address(*parse_mac_address("A1-B2-C3-D4-E5-F6")), "A1:B2:C3:D4:E5:F6");
  // Five groups or an empty string fail on length; a non-hex digit or a dot separator fails as
  // InvalidDigit.
  EXPECT_EQ(parse_mac_address("a1:b2:c3:d4:e5").error(), TarnwickError::MacParseFailure::InvalidLength);
  EXPECT_EQ(parse_mac_address("").error(), TarnwickError::MacParseFailure::InvalidLength);
  EXPECT_EQ(parse_mac_address("a1:b2:c3:d4:e5:g6").error(), TarnwickError::MacParseFailure::InvalidDigit);
  EXPECT_EQ(parse_mac_address("a1.b2.c3.d4.e5.f6").error(), TarnwickError::MacParseFailure::InvalidDigit);
}

}  // namespace
}  // namespace tarnwick::runtimes::qev
