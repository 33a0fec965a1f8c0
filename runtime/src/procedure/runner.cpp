/*
 * Walks the execution graph for one test cycle, taking each batch from get_iteration and handling
 * it vertex by vertex. Before each vertex, the Wi-Fi SSID, default gateway and interface name are
 * compared with the cycle's context, and any change ends the whole walk. A vertex that passes goes
 * through the schedule's interval and period rules, then has its script retrieved and run in a
 * fresh interpreter. Its outcome marks the vertex and feeds the per-service results. After the
 * walk, each service's result is recorded with the end time, the cycle duration is stored and
 * stale issues are removed.
 */
#include "runtime/src/procedure/runner.hpp"

#include <map>

#include "runtime/src/models/config_lookups.hpp"
#include "runtime/src/procedure/development.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/text_cut.hpp"

namespace tarnwick::procedure {

namespace {

// Identifies a script in logs as id and version, e.g. "ap_scan" and "2" give "ap_scan:2".
std::string script_key(const Procedure& p) { return p.script_id + ":" + p.script_version; }

// Prints an absent gateway as None in the gateway-change log line.
std::string or_none(const std::optional<std::string>& s) { return s ? *s : "None"; }

// Run goes on to the interface check; ScanSkipped marks the vertex done as a success without
// running it.
enum class VertexCheck { Run, ScanSkipped, Stop };

}  // namespace

asio::awaitable<TarnwickResult<std::string>> ProcedureRunner::retrieve_script(const Procedure& procedure) {
  const std::string key = script_key(procedure);
  log::trace(kRunnerTarget, "Starting execution for " + key);
  log::trace(kRunnerTarget, "Received procedure instance " + debug_text(procedure));
  log::trace(kStoreTarget, "Retrieving script from script store for " + key);

  // The development folder wins over the store and the backend; the result is an error, an empty
  // optional when there is no local copy, or the script.
  auto local = local_procedure_script(deps_.dev_procedure_scripts_folder, procedure.script_id);
  if (!local) co_return std::unexpected(local.error());
  if (*local) co_return std::move(**local);

  // A store hit avoids the backend; only fetched scripts are inserted, never development copies.
  if (auto stored = deps_.scripts.find(procedure.script_id, procedure.script_version)) {
    log::trace(kStoreTarget, "Returning existing script for " + key);
    co_return std::move(*stored);
  }
  log::trace(kStoreTarget, "Script " + key + " not found in cache, fetching it");
  // A failed fetch returns its error and inserts nothing, so a later run fetches again.
  auto fetched = co_await deps_.fetcher.get_script(procedure.script_id, procedure.script_version);
  if (!fetched) co_return std::unexpected(fetched.error());
  log::trace(kStoreTarget, "Successfully fetched " + key + " script, adding it to the cache");
  deps_.scripts.insert(procedure.script_id, procedure.script_version, *fetched);
  log::trace(kStoreTarget, "Returning script " + key + " after it was added to the cache");
  co_return std::move(*fetched);
}

asio::awaitable<TarnwickResult<void>> ProcedureRunner::run(std::uint64_t script_timeout_secs,
                                                           const std::vector<TestConfigBase>& tests,
                                                           const tarnwick::models::Context& context,
                                                           const DeviceConfig& device_config) {
  // Taken before graph building, so the recorded cycle duration includes it.
  const auto started = deps_.clock.now();
  log::trace(kRunnerTarget, "Starting a ProcedureRunner run");
  auto built = ExecutionGraph::from_test_configs(tests, device_config.global.procedure_manifest,
                                                 context.interface_context, deps_.identity.device_identity());
  if (!built) co_return std::unexpected(built.error());
  ExecutionGraph graph = std::move(*built);
  // The debug forms of tests and service configurations carry no secret values.
  log::trace(kRunnerTarget, "Set to run execution graph:\n" + graph.debug_pretty());
  // Keyed by service uid; a later vertex of the same service overwrites an earlier result, so the
  // last vertex run decides what is recorded.
  std::map<std::string, bool> service_results;
  // Publishes the graph's pending states before any vertex runs.
  deps_.service_states.update_service_states(graph.pending_service_states());

  bool stopped = false;
  // stopped lets a network change leave both loops; an empty iteration ends the walk normally.
  while (!stopped) {
    auto batch = graph.get_iteration();
    if (!batch) break;
    log::trace(kRunnerTarget, std::to_string(batch->size()) + " tests to run for this iteration of the execution graph");
    for (const DagVertex& vertex : *batch) {
      // Network checks: a changed network ends the walk within one vertex.
      bool network_changed = false;
      bool interface_changed = false;
      VertexCheck check = VertexCheck::Run;
      // Only a cycle whose context has Wi-Fi checks SSID and gateway; otherwise only the interface
      // is compared.
      if (context.wifi_context) {
        auto fresh = co_await deps_.platform.get_wifi_context();
        // A failed query and an absent Wi-Fi context both count as a network change.
        if (!fresh || !*fresh) {
          log::warn(kRunnerTarget, "Could not get wifi context, breaking out of execution graph");
          network_changed = true;
        } else {
          tarnwick::models::WiFiContext wifi = std::move(**fresh);
          // On an unmanaged network, an ap_scan vertex is skipped when its configuration forbids
          // environment scanning; otherwise the SSID is anonymised before the comparison below.
          if (wifi.is_unmanaged_network(device_config)) {
            const auto* unmanaged = tarnwick::models::unmanaged_network_config(device_config);
            if (vertex.script_id == "ap_scan" && unmanaged && unmanaged->second.prevent_wifi_environment_scanning) {
              log::debug(kRunnerTarget, "Skipping ap scan test due to unmanaged network config");
              check = VertexCheck::ScanSkipped;
            } else {
              wifi.anonymise_ssid(device_config);
            }
          }
          // A skipped scan bypasses the SSID and gateway checks.
          if (check != VertexCheck::ScanSkipped) {
            if (wifi.ssid != context.wifi_context->ssid) {
              log::warn(kRunnerTarget, "Wifi network changed " + context.wifi_context->ssid + " -> " + wifi.ssid +
                                           ", breaking out of execution graph");
              network_changed = true;
            } else {
              auto network = co_await deps_.platform.get_network_context();
              // Unlike the Wi-Fi and interface queries, a failed network-context query ends the
              // run with its error; an absent context means no gateway.
              if (!network) co_return std::unexpected(network.error());
              std::optional<std::string> gateway;
              if (*network) gateway = (*network)->gateway_address;
              if (gateway != context.dhcp_context.gateway) {
                log::warn(kRunnerTarget, "Default gateway changed " + or_none(context.dhcp_context.gateway) + " -> " +
                                             or_none(gateway) + ", breaking out of execution graph");
                network_changed = true;
              }
            }
          }
        }
      }
      // The skipped scan also bypasses the interface check and adds nothing to service_results.
      if (check == VertexCheck::ScanSkipped) {
        graph.mark_vertex_done(vertex, true);
        continue;
      }
      auto interface = co_await deps_.platform.get_network_interface();
      if (!interface || !*interface) {
        log::warn(kRunnerTarget, "Could not get network interface, breaking out of execution graph");
        interface_changed = true;
      } else if ((*interface)->friendly_name != context.interface_context.interface_name) {
        log::warn(kRunnerTarget, "Network interface changed " + context.interface_context.interface_name + " -> " +
                                     (*interface)->friendly_name + ", breaking out of execution graph");
        interface_changed = true;
      }
      // Leaves the batch and, through stopped, the outer loop, so the remaining vertices stay
      // unmarked.
      if (network_changed || interface_changed) {
        stopped = true;
        break;
      }

      // Pacing.
      const Procedure procedure = procedure_from_vertex(vertex);
      // The interval rule goes first; the period rule is asked only when the interval allows a
      // run, and either can turn it into a skip.
      ScheduleDecision decision = deps_.schedule.check_testing_interval(procedure);
      if (decision.run) {
        auto period = deps_.schedule.check_testing_period(procedure, deps_.uptime);
        if (!period) co_return std::unexpected(period.error());
        decision = *period;
      }
      // A skip marks the whole service done with its last recorded outcome and leaves the batch;
      // the next get_iteration takes up what remains.
      if (!decision.run) {
        // Both rules skip only procedures that have a service.
        graph.mark_service_done(*procedure.service, decision.success);
        break;
      }

      auto script = co_await retrieve_script(procedure);
      if (!script) co_return std::unexpected(script.error());

      log::trace(kRunnerTarget, "Starting interpreter for " + script_key(procedure));
      std::optional<std::string> failure;
      // Each vertex gets its own interpreter, handed copies of the context, procedure and device
      // configuration.
      auto interpreter = deps_.interpreters.create(context, procedure, device_config);
      if (!interpreter) {
        failure = "Failed to create interpreter: " + interpreter.error().debug();
        log::error(kRunnerTarget, *failure);
      } else {
        auto result = co_await (*interpreter)->run(*script, procedure.arguments, script_timeout_secs);
        // The interpreter is destroyed right after its run, before the outcome is handled.
        interpreter->reset();
        // The texts below only repeat what the script set or threw, so they keep a bounded part of it.
        if (!result) {
          const TarnwickError shown = result.error().cut(utils::kDataBytesEchoed);
          log::error(kRunnerTarget, "Script execution error: " + shown.debug());
          failure = shown.message();
        } else if (const auto* f = std::get_if<procedure::models::ExecutionResult::Failure>(&result->value)) {
          failure = utils::cut_text(f->message, utils::kDataBytesEchoed);
        }
      }
      // A creation failure, a run error and a failure the script declared all land here: the
      // service is recorded as failed and the vertex marked unsuccessful.
      if (failure) {
        if (procedure.service) service_results[*procedure.service] = false;
        graph.mark_vertex_done(vertex, false);
        log::error(kRunnerTarget, "Script execution returned error: " + *failure);
      } else {
        log::trace(kRunnerTarget, "Script executed successfully");
        if (procedure.service) service_results[*procedure.service] = true;
        graph.mark_vertex_done(vertex, true);
      }
      // States are published after every vertex, not only at the end of the walk.
      deps_.service_states.update_service_states(graph.service_states());
      auto cleared = deps_.issues.clear_resolved_issues();
      if (!cleared) co_return std::unexpected(cleared.error());
    }
  }

  const auto ended = deps_.clock.now();
  // Every service is stamped with the same end time, not the time its own vertex ran.
  for (const auto& [uid, success] : service_results) deps_.schedule.record_service_run(uid, ended, success);
  // A negative difference is recorded as zero.
  const auto took = std::max(utils::MonotonicClock::duration::zero(), ended - started);
  deps_.schedule.record_test_cycle_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  deps_.issues.remove_stale_issues();
  co_return TarnwickResult<void>{};
}

}  // namespace tarnwick::procedure
