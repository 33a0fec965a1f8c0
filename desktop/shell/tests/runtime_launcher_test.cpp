// The runtime launcher's cycle: where the runtime's identity comes from, what the run is handed,
// how its end is logged, and the pauses that keep it from spinning.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <mutex>
#include <sstream>
#include <thread>

#include "desktop/shell/src/tarnwick/migration_gate.hpp"
#include "desktop/shell/src/tarnwick/runtime_launcher.hpp"
#include "desktop/shell/src/utils/config/provisioning_token_intake.hpp"
#include "desktop/shell/tests/eventually.hpp"
#include "runtime/src/models/provisioning_token.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/tests/records/python_reference.hpp"

namespace tarnwick_desktop::launcher {
namespace {

using tarnwick::TarnwickError;
using tarnwick::TarnwickResult;
using tarnwick::log::Level;
using tarnwick::runtimes::ProvisioningToken;
using tarnwick::runtimes::RuntimeParams;
using vornhelm::models::VornhelmError;
using vornhelm::models::VornhelmResult;

// Identity of the stored device; runs built from it must carry these values back as text.
constexpr auto kDeviceUid = "4f1c2a5e-7b3d-4c9a-8e6f-0a1b2c3d4e5f";
constexpr auto kCustomerUid = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

// A stored device matching the constants above, with a gateway URL the runs are checked against.
ProvisionedDevice stored_device() {
  ProvisionedDevice d;
  d.customer_name = "Acme";
  d.customer_uid = *tarnwick::Uuid::parse(kCustomerUid);
  d.uid = *tarnwick::Uuid::parse(kDeviceUid);
  d.sensor_gateway_url = "https://gw.test/";
  return d;
}

// What the fakes saw, in order, and what each run was handed.
struct Record {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<RuntimeParams> runs;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

// What each fake answers. By default: no device, a service that answers without a token, no token
// from the user, and a run that fails with invalid_fernet_secret.
struct Script {
  Script(std::optional<ProvisionedDevice> d = {},
         VornhelmResult<std::optional<std::string>> m = std::optional<std::string>(),
         std::optional<std::string> u = {})
      : device(std::move(d)), mdm(std::move(m)), user_token(std::move(u)) {}
  std::optional<ProvisionedDevice> device;  // none: the look-up fails
  // An error means the service failed; an empty optional means it answered without a token.
  VornhelmResult<std::optional<std::string>> mdm;
  std::optional<std::string> user_token;
  TarnwickResult<void> outcome = std::unexpected(TarnwickError::invalid_fernet_secret());
};

class LauncherCycle : public ::testing::Test {
 protected:
  // Each fake appends its name to record_, so tests can check which sources were asked and in what
  // order; script values are captured by copy, so the services do not depend on script after this
  // call.
  LauncherServices services_for(const Script& script) {
    LauncherServices s;
    s.get_provisioned_device = [this, device = script.device]() -> std::expected<ProvisionedDevice, std::string> {
      record_.add("device");
      if (device) return *device;
      // This text reaches the log unchanged, in the error field checked later.
      return std::unexpected(std::string("SecretUnavailable(\"device_uid\")"));
    };
    s.read_mdm_provisioning_token = [this, mdm = script.mdm] {
      record_.add("mdm");
      return mdm;
    };
    s.request_token_from_front_end = [this, token = script.user_token]() -> asio::awaitable<std::optional<std::string>> {
      record_.add("user");
      co_return token;
    };
    // Keeps every RuntimeParams so tests can inspect what a run was handed, then ends with the
    // scripted outcome.
    s.runtime_main = [this, outcome = script.outcome](RuntimeParams p) -> asio::awaitable<TarnwickResult<void>> {
      record_.add("run");
      {
        std::lock_guard lock(record_.mutex);
        record_.runs.push_back(std::move(p));
      }
      co_return outcome;
    };
    s.send_configured_unit = [this] { record_.add("configured"); };
    s.send_runtime_error = [this](std::int32_t code) { record_.add("runtime_error " + std::to_string(code)); };
    // The endpoint is available from the start unless a test replaces this fake.
    s.rpc_endpoint = [] { return std::optional<rpc::RpcEndpoint>(rpc::RpcEndpoint{40123, "feedc0de"}); };
    // Records the length and returns at once, so a test never sleeps yet still sees where the
    // launcher pauses.
    s.pause = [this](std::chrono::milliseconds ms) -> asio::awaitable<void> {
      record_.add("pause " + std::to_string(ms.count()));
      co_return;
    };
    return s;
  }

  // Runs one cycle to its end on a fresh io_context, with the pool as the launcher's other
  // executor; get rethrows anything the cycle threw.
  void run_cycle(const LauncherServices& services) {
    asio::io_context io;
    auto cycle = run_launcher_cycle(settings_, services, pool_.get_executor());
    auto done = asio::co_spawn(io, std::move(cycle), asio::use_future);
    io.run();
    done.get();
  }

  // A copy taken under the lock.
  std::vector<std::string> calls() {
    std::lock_guard lock(record_.mutex);
    return record_.calls;
  }

  // App version, a 40-character commit hash, then the production and staging keys handed on with
  // any token.
  LauncherSettings settings_{"1.42.0", std::string(40, 'a'), "production-key", "staging-key"};
  asio::thread_pool pool_{2};
  Record record_;
  // Collects the log events written during the test.
  tarnwick::log::Capture capture_;
};

std::string field(const tarnwick::log::Event& e, std::string_view name) {
  auto* f = e.field(name);
  return f ? *f : "<none>";
}

TEST_F(LauncherCycle, TakesTheFirstSourceThatHoldsAnIdentity) {
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> calls;
    std::optional<std::string> token;  // none: the stored device was used
    std::vector<std::pair<Level, std::string>> lines;
  };
  const auto not_installed = std::unexpected(VornhelmError::not_installed());
  // Sources are asked in order (stored device, management service, then the user), and asking
  // stops at the first that holds an identity, so the "unused" values are never read. Only the
  // stored device sends configured. An empty user token still counts as a token and starts a run,
  // while no token at all skips the run but keeps the pause.
  const std::vector<Case> cases = {
      {"stored device", {stored_device(), std::optional<std::string>("unused"), "unused"},
       {"device", "configured", "run", "pause 1000"}, std::nullopt,
       {{Level::Info, "Found provisioned device, will try to use it to configure the runtime"}}},
      {"management token", {std::nullopt, std::optional<std::string>("mdm-token"), "unused"},
       {"device", "mdm", "run", "pause 1000"}, "mdm-token",
       {{Level::Warn, "No provisioned device found, will check for provisioning token locally"},
        {Level::Info, "Checking for provisioning token via MDM"},
        {Level::Info, "Received provisioning token, will try to use it to configure the runtime"}}},
      {"user token", {std::nullopt, std::optional<std::string>(), "user-token"},
       {"device", "mdm", "user", "run", "pause 1000"}, "user-token",
       {{Level::Warn, "No provisioning token found through MDM, waiting for provisioning token from user..."},
        {Level::Info, "Received provisioning token, will try to use it to configure the runtime"}}},
      {"service not installed", {std::nullopt, not_installed, ""},
       {"device", "mdm", "user", "run", "pause 1000"}, "",
       {{Level::Warn, "Failed to retrieve the provisioning token from MDM via the vornhelm, waiting for "
                      "provisioning token from user..."}}},
      // No run, and a pause all the same: a front end that gives up at once is not asked in a loop.
      {"no token at all", {std::nullopt, std::optional<std::string>(), std::nullopt},
       {"device", "mdm", "user", "pause 1000"}, std::nullopt,
       {{Level::Error, "Failed to get provisioning token from user"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all cases, so each case starts from empty records.
    record_.calls.clear();
    record_.runs.clear();
    capture_.clear();
    run_cycle(services_for(c.script));
    EXPECT_EQ(calls(), c.calls);
    // Each expected line is logged exactly once, at its level, under the launcher's target.
    for (const auto& [level, message] : c.lines) {
      auto seen = capture_.with_message(message);
      ASSERT_EQ(seen.size(), 1u) << message;
      EXPECT_EQ(seen[0].level, level);
      EXPECT_EQ(seen[0].target, "tarnwick_desktop::tarnwick");
    }
    // The last case has no run, so there are no parameters to check.
    if (record_.runs.empty()) continue;
    const auto& p = record_.runs[0];
    // A token run carries the token and both keys from settings_; a device run carries the stored
    // device, converted to the runtime's own type.
    if (c.token) {
      auto* token = std::get_if<ProvisioningToken>(&p.provisioning);
      ASSERT_NE(token, nullptr);
      EXPECT_EQ(token->token, *c.token);
      EXPECT_EQ(token->production_key, "production-key");
      EXPECT_EQ(token->staging_key, "staging-key");
    } else {
      auto* device = std::get_if<tarnwick::runtimes::ProvisionedDevice>(&p.provisioning);
      ASSERT_NE(device, nullptr);
      EXPECT_EQ(device->uid.to_string(), kDeviceUid);
      EXPECT_EQ(device->customer_uid.to_string(), kCustomerUid);
      EXPECT_EQ(device->customer_name, "Acme");
      EXPECT_EQ(device->sensor_gateway_url, "https://gw.test/");
    }
  }
  // The look-up's failure is named; the service's failure by its text.
  auto no_device = capture_.events();
  record_.calls.clear();
  capture_.clear();
  // One more cycle with the service failing, to read the fields of its lines.
  run_cycle(services_for({std::nullopt, not_installed, std::nullopt}));
  auto failed = capture_.with_message(
      "Failed to retrieve the provisioning token from MDM via the vornhelm, waiting for provisioning token from user...");
  ASSERT_EQ(failed.size(), 1u);
  // err holds the service error's text.
  EXPECT_EQ(field(failed[0], "err"), "Vornhelm is not installed");
  auto none = capture_.with_message("No provisioned device found, will check for provisioning token locally");
  ASSERT_EQ(none.size(), 1u);
  // error holds the look-up failure text as it was returned.
  EXPECT_EQ(field(none[0], "error"), "SecretUnavailable(\"device_uid\")");
}

TEST_F(LauncherCycle, HandsTheRunItsParametersAndLogsNoSecret) {
  // A token through the management service; the checks below also cover the RPC token and both
  // keys.
  run_cycle(services_for({std::nullopt, std::optional<std::string>("mdm-token-secret"), std::nullopt}));
  ASSERT_EQ(record_.runs.size(), 1u);
  const auto& p = record_.runs[0];
  EXPECT_EQ(p.app_version, "1.42.0");
  EXPECT_EQ(p.commit_hash, std::string(40, 'a'));
  // These timeouts come from the launcher itself, not from settings_ or the endpoint.
  EXPECT_EQ(p.script_timeout_secs, 300u);
  EXPECT_EQ(p.config_wait_secs, 120u);
  // Port and token are taken from rpc_endpoint.
  EXPECT_EQ(p.rpc_port, 40123);
  EXPECT_EQ(p.rpc_token, "feedc0de");
  // Joins each event's message and field values and checks that none of them contains a secret.
  for (const auto& e : capture_.events()) {
    std::string all = e.message;
    for (const auto& f : e.fields) all.append(" ").append(f.value);
    for (const char* secret : {"mdm-token-secret", "feedc0de", "production-key", "staging-key"})
      EXPECT_EQ(all.find(secret), std::string::npos) << e.message;
  }
}

TEST_F(LauncherCycle, LogsHowTheRunEnded) {
  struct Case {
    TarnwickResult<void> outcome;
    Level level;
    std::string message;
    std::string field_name;
  };
  // An Ok ending is still logged as an error, with no fields; fernet decryption, token decoding
  // and provisioning errors are warnings with an err field; any other error is an error with an
  // error field.
  const std::vector<Case> cases = {
      {{}, Level::Error, "Runtime exited early with `Ok` result", ""},
      {std::unexpected(TarnwickError::fernet_decryption_error(tarnwick::ForeignError("bad", "Bad"))), Level::Warn,
       "Runtime exited with a provisioning error.", "err"},
      {std::unexpected(TarnwickError::provisioning_token_decoding_error(tarnwick::json::Error{})), Level::Warn,
       "Runtime exited with a provisioning error.", "err"},
      {std::unexpected(TarnwickError::provisioning_error("refused")), Level::Warn,
       "Runtime exited with a provisioning error.", "err"},
      {std::unexpected(TarnwickError::invalid_fernet_secret()), Level::Error, "Error instantiating runtime", "error"},
      {std::unexpected(TarnwickError::rpc_connection_failure("no server")), Level::Error,
       "Error instantiating runtime", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    record_.calls.clear();
    capture_.clear();
    // Stored device, so the run always happens and ends with the scripted outcome.
    Script script{stored_device()};
    script.outcome = c.outcome;
    run_cycle(services_for(script));
    // Whatever the end, the next cycle comes after the pause.
    EXPECT_EQ(calls().back(), "pause 1000");
    auto seen = capture_.with_message(c.message);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, c.level);
    if (c.field_name.empty()) {
      EXPECT_TRUE(seen[0].fields.empty());
    } else {
      ASSERT_NE(seen[0].field(c.field_name), nullptr);
      // err holds the debug form of the error, error holds its message.
      const auto expected = c.field_name == "err" ? c.outcome.error().debug() : c.outcome.error().message();
      EXPECT_EQ(*seen[0].field(c.field_name), expected);
    }
  }
}

TEST_F(LauncherCycle, WaitsForThePortWithoutSpinning) {
  auto services = services_for({stored_device()});
  int checks = 0;
  // The first two checks find no port; the third returns the endpoint.
  services.rpc_endpoint = [&checks]() -> std::optional<rpc::RpcEndpoint> {
    if (++checks <= 2) return std::nullopt;
    return rpc::RpcEndpoint{40123, "feedc0de"};
  };
  run_cycle(services);
  // Each missing port sends runtime_error 0, logs one error and pauses 1000 ms before checking
  // again; the device is looked up only once the port is known.
  const std::vector<std::string> expected = {"runtime_error 0", "pause 1000", "runtime_error 0", "pause 1000",
                                             "device", "configured", "run", "pause 1000"};
  EXPECT_EQ(calls(), expected);
  auto errors = capture_.with_message(
      "RPC server port is not yet set, this is likely an error in application logic because the RpcSystem should be "
      "started before the RuntimeSystem.");
  EXPECT_EQ(errors.size(), 2u);
}

TEST_F(LauncherCycle, LooksUpNoDeviceBeforeTheMigrationGateOpens) {
  MigrationGate gate;
  auto services = services_for({stored_device()});
  // Set when the cycle asks for the port, which happens before it waits on the gate.
  std::atomic<bool> asked_for_port{false};
  services.rpc_endpoint = [&asked_for_port] {
    asked_for_port = true;
    return std::optional<rpc::RpcEndpoint>(rpc::RpcEndpoint{40123, "feedc0de"});
  };
  services.gate = &gate;
  asio::io_context io;
  auto cycle = run_launcher_cycle(settings_, services, pool_.get_executor());
  auto done = asio::co_spawn(io, std::move(cycle), asio::use_future);
  // The cycle runs on its own thread, so this one can open the gate while the cycle waits.
  std::thread runner([&io] { io.run(); });
  // Waits until the cycle has reached the port check; a device look-up made before the gate opened
  // would appear ahead of "gate opens" below.
  ASSERT_TRUE(testing::eventually([&] { return asked_for_port.load(); }));
  record_.add("gate opens");
  gate.open();
  done.get();
  runner.join();
  // The look-up came only after the gate opened.
  EXPECT_EQ(calls(), (std::vector<std::string>{"gate opens", "device", "configured", "run", "pause 1000"}));
  EXPECT_TRUE(gate.is_open());
}

TEST(MigrationGateWait, CancelledWaitEndsWithoutOpening) {
  MigrationGate gate;
  asio::io_context io;
  asio::cancellation_signal stop;
  std::exception_ptr ended;
  bool finished = false;
  asio::co_spawn(io, gate.wait(), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                   finished = true;
                   ended = e;
                 }));
  // poll runs the wait until it suspends, without blocking, so the wait is still pending.
  io.poll();
  EXPECT_FALSE(finished);
  // Cancelling ends the wait with an exception passed to the completion handler, and the gate
  // stays closed.
  stop.emit(asio::cancellation_type::all);
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_NE(ended, nullptr);
  EXPECT_FALSE(gate.is_open());
  // Once open, a wait passes at once.
  gate.open();
  bool passed = false;
  asio::co_spawn(io, gate.wait(), [&](std::exception_ptr e) { passed = !e; });
  // run returned when the context ran out of work, so it must be restarted before it can run
  // again.
  io.restart();
  io.run();
  EXPECT_TRUE(passed);
}

// Tokens made by python3-cryptography with keys made here reach the runtime's real decoding
// through both sources, whichever of the two keys made them.
TEST_F(LauncherCycle, TokensFromEitherSourceDecodeWithTheBuildsKeys) {
  // Prints two new keys, then the same body encrypted with each key; the body's customer_uid is
  // kCustomerUid.
  const std::string made = tarnwick::testing_support::run_python(R"PY(
from cryptography.fernet import Fernet
keys = [Fernet.generate_key() for _ in range(2)]
for k in keys: print(k.decode())
body = b'{"customer_uid":"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d","provision_token":"reg","sensor_gateway_url":"https://gw.test/"}'
print(Fernet(keys[0]).encrypt(body).decode())
print(Fernet(keys[1]).encrypt(body).decode())
)PY");
  std::istringstream lines(made);
  std::string production, staging, by_production, by_staging;
  std::getline(lines, production);
  std::getline(lines, staging);
  std::getline(lines, by_production);
  std::getline(lines, by_staging);
  // An empty last line means the script printed fewer than four lines.
  ASSERT_FALSE(by_staging.empty()) << made;
  // The build's keys become the generated ones, so either token should decode.
  settings_.production_key = production;
  settings_.staging_key = staging;

  // Four runs, each token through each source; the management source is left empty for user runs,
  // so the cycle falls through to the user.
  for (const auto& token : {by_production, by_staging}) {
    for (bool from_user : {false, true}) {
      SCOPED_TRACE(from_user ? "user" : "management");
      Script script;
      if (from_user) script.user_token = token;
      else script.mdm = std::optional<std::string>(token);
      auto services = services_for(script);
      // The user's answer comes through the real intake: emitted from inside the request's own
      // announcement, so it is only heard if the listener was armed first.
      std::optional<AppHandle> self;
      // Answers the request event at once by delivering the token as an updated-token event; self
      // is filled in after construction so the lambda can reach the handle it belongs to.
      AppHandle answering([&self, token](std::string_view event, std::string_view) {
        if (event == "request-provisioning-token") self->deliver("updated-token", "{\"token\":\"" + token + "\"}");
        return true;
      });
      self = answering;
      provisioning_token::TokenIntake answered_intake(answering);
      services.request_token_from_front_end = [&answered_intake] { return answered_intake.request_token_from_front_end(); };
      std::optional<std::string> decoded;
      // Decodes with the runtime's real function and the keys the run was handed; decoded stays
      // empty if decoding fails.
      services.runtime_main = [&decoded](RuntimeParams p) -> asio::awaitable<TarnwickResult<void>> {
        const auto& t = std::get<ProvisioningToken>(p.provisioning);
        auto payload = tarnwick::models::decrypt_provisioning_token(t.token, t.production_key, t.staging_key);
        if (payload) decoded = payload->customer_uid;
        co_return TarnwickResult<void>{};
      };
      run_cycle(services);
      // Each token decodes through either source.
      EXPECT_EQ(decoded, std::optional<std::string>(kCustomerUid));
    }
  }
}

}  // namespace
}  // namespace tarnwick_desktop::launcher
