// The procedure runner: one run performs the procedures of one test cycle for the network the
// device is on. It builds the execution graph, walks it batch by batch, stops as soon as the Wi-Fi
// network, the default gateway or the interface changes, applies each service's pacing, takes each
// script from the development folder, the script store or the backend, runs it, and reports.
//
// The neighbours it talks to are the small interfaces below; the runtime wires the real platform
// client, backend client, script host, service-state tracker and issue tracker to them.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/src/models/config/device_config.hpp"
#include "runtime/src/models/config/procedure.hpp"
#include "runtime/src/models/config/test_config.hpp"
#include "runtime/src/models/run_context.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/procedure/dag/graph.hpp"
#include "runtime/src/procedure/models/procedure_result.hpp"
#include "runtime/src/procedure/scheduling.hpp"
#include "runtime/src/procedure/script_store.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick::procedure {

inline constexpr std::string_view kRunnerTarget = "tarnwick::procedure::runner";
inline constexpr std::string_view kStoreTarget = "tarnwick::procedure::procedure_store";

// Fresh platform facts, asked before every vertex. Each gives nothing when the platform reports none.
class PlatformFacts {
 public:
  virtual ~PlatformFacts() = default;
  virtual asio::awaitable<TarnwickResult<std::optional<tarnwick::models::WiFiContext>>> get_wifi_context() = 0;
  virtual asio::awaitable<TarnwickResult<std::optional<tarnwick::models::NetworkContext>>> get_network_context() = 0;
  virtual asio::awaitable<TarnwickResult<std::optional<tarnwick::models::NetworkInterface>>> get_network_interface() = 0;
};

// The backend's script of a procedure by name and version.
class ScriptFetcher {
 public:
  virtual ~ScriptFetcher() = default;
  virtual asio::awaitable<TarnwickResult<std::string>> get_script(const std::string& name, const std::string& version) = 0;
};

// One script run in a fresh interpreter.
class ScriptInterpreter {
 public:
  virtual ~ScriptInterpreter() = default;
  // The script's own verdict, or the error when it threw, timed out or a host operation failed.
  virtual asio::awaitable<TarnwickResult<procedure::models::ExecutionResult>> run(
      const std::string& script, const std::optional<Test>& arguments, std::uint64_t timeout_secs) = 0;
};

class ScriptInterpreterFactory {
 public:
  virtual ~ScriptInterpreterFactory() = default;
  // Takes copies: the interpreter publishes them as the run context of its script.
  virtual TarnwickResult<std::unique_ptr<ScriptInterpreter>> create(tarnwick::models::Context context, Procedure procedure,
                                                                    DeviceConfig device_config) = 0;
};

// The service-state tracker's intake; it never reports a failure back.
class ServiceStateSink {
 public:
  virtual ~ServiceStateSink() = default;
  virtual void update_service_states(std::vector<VertexServiceState> states) = 0;
};

// The issue tracker's sweeps.
class IssueSweep {
 public:
  virtual ~IssueSweep() = default;
  // Hands every resolved issue to the uploader and forgets it.
  virtual TarnwickResult<void> clear_resolved_issues() = 0;
  // Forgets issues not seen for a day; never fails.
  virtual void remove_stale_issues() = 0;
};

// The global state's copy of what graph building needs, or GlobalStateNotInitialized.
class DeviceIdentitySource {
 public:
  virtual ~DeviceIdentitySource() = default;
  virtual TarnwickResult<DeviceIdentity> device_identity() const = 0;
};

struct RunnerDependencies {
  PlatformFacts& platform;
  ScriptFetcher& fetcher;
  ScriptInterpreterFactory& interpreters;
  ServiceStateSink& service_states;
  IssueSweep& issues;
  DeviceIdentitySource& identity;
  UptimeSource& uptime;
  ProcedureSchedule& schedule;  // process_schedule() in the runtime
  ScriptStore& scripts;         // process_script_store() in the runtime
  utils::MonotonicClock& clock;
  std::optional<std::string> dev_procedure_scripts_folder;  // RuntimeSettings' development folder
};

class ProcedureRunner {
 public:
  explicit ProcedureRunner(RunnerDependencies deps) : deps_(std::move(deps)) {}

  // One run. Success when the graph is exhausted or the walk stopped on a network change; an error
  // (and no end-of-run records) when graph building, the gateway look-up, the period check, a script
  // fetch or the resolved-issue sweep fails. A failing script never ends the run.
  asio::awaitable<TarnwickResult<void>> run(std::uint64_t script_timeout_secs, const std::vector<TestConfigBase>& tests,
                                            const tarnwick::models::Context& context, const DeviceConfig& device_config);

  // The script for a procedure: the development copy, else the store, else one fetch (then stored).
  asio::awaitable<TarnwickResult<std::string>> retrieve_script(const Procedure& procedure);

 private:

  RunnerDependencies deps_;
};

}  // namespace tarnwick::procedure
