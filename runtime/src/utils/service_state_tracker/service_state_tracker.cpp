/*
 * Keeps one health state per service in a map keyed by the ASCII-lower-cased uid, guarded by a
 * shared mutex, and reports the whole sorted table after changes. Vertex facts become ServiceState
 * records through make_state; update_service_states groups incoming records by uid, folds each
 * group with roll_up_states and stores the result through update_service_state, which never lets a
 * pending state replace a stored one. Nothing is reported until set_runtime_handle has stored an
 * executor. After that, send_service_states counts due reports under a second mutex and runs at
 * most one push_states_to_head coroutine, which sends one fresh snapshot per counted change until
 * the count is zero.
 */
#include "runtime/src/utils/service_state_tracker/service_state_tracker.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "runtime/src/utils/log.hpp"

namespace tarnwick::utils::service_state_tracker {

namespace {

constexpr std::string_view target = "tarnwick::utils::service_state_tracker";
// Their order is the display order service_title_rank gives, and only services with these titles
// get good or error from state_after_run.
constexpr std::array<std::string_view, 4> core_titles{"Gateway", "DNS", "External Connectivity", "QEV Servers"};
// Records with these exact titles are dropped by update_service_states before grouping, so they
// never reach the table.
constexpr std::array<std::string_view, 4> never_stored_titles{"Device Information", "Wi-Fi Stats", "AP Scan", "Roaming"};

// Linear, case-sensitive search; "dns" is not one of core_titles.
template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// Only A-Z change, so multi-byte UTF-8 passes through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The uid falls back to script_id when the vertex has none, and the title to an empty string.
ServiceState make_state(const VertexFacts& v, std::string_view state) {
  ServiceState out;
  out.set_service_uid(v.service_uid ? *v.service_uid : std::string(v.script_id));
  out.set_service_title(v.service_title ? *v.service_title : std::string());
  out.set_service_category(std::string(v.service_category));
  out.set_state(std::string(state));
  out.set_state_description(std::string(state_description(state)));
  return out;
}

// One line per record, used only for log text.
std::string state_lines(const std::vector<ServiceState>& states) {
  std::vector<std::string> lines;
  for (const auto& s : states) {
    lines.push_back(fmt::format("{} - {} ({}) - {}", s.service_uid(), s.service_title(), s.service_category(), s.state()));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

// Exact, case-sensitive match: "Good" gives "Unknown".
std::string_view state_description(std::string_view state) {
  if (state == "good") return "Successful";
  if (state == "error") return "Failed";
  if (state == "tested") return "Tested";
  if (state == "not_tested") return "Not tested";
  if (state == "test_pending") return "Test pending";
  if (state == "partially_tested") return "Partially tested";
  return "Unknown";
}

// The index in core_titles, or 4 (one past the last) for every other title, so callers must order
// titles within rank 4 themselves.
int service_title_rank(std::string_view title) {
  for (std::size_t i = 0; i < core_titles.size(); ++i) {
    if (title == core_titles[i]) return static_cast<int>(i);
  }
  return 4;
}

bool is_device_service(std::string_view uid) {
  const std::string lower = ascii_lower(uid);
  return lower == "device information" || lower == "wi-fi stats" || lower == "ap scan";
}

// Precondition: `group` is not empty, since front() is read. Example: {tested, tested} stays
// tested; {good, test_pending} gives test_pending; {tested, not_tested} gives partially_tested;
// {good, error} gives unknown.
ServiceState roll_up_states(const std::vector<ServiceState>& group) {
  const auto any = [&](std::string_view state) {
    return std::any_of(group.begin(), group.end(), [&](const ServiceState& s) { return s.state() == state; });
  };
  const std::string& first = group.front().state();
  std::string state;
  if (std::all_of(group.begin(), group.end(), [&](const ServiceState& s) { return s.state() == first; })) {
    state = first;
  } else if (any("test_pending")) {
    state = "test_pending";
  } else if (any("tested") && any("not_tested")) {
    state = "partially_tested";
  } else {
    state = "unknown";
  }
  // uid, title and category come from the first record; after the stable sort in
  // update_service_states that is the earliest one passed in.
  ServiceState out = group.front();
  out.set_state(state);
  out.set_state_description(std::string(state_description(state)));
  return out;
}

ServiceState pending_state(const VertexFacts& vertex) { return make_state(vertex, "test_pending"); }

// success is checked before has_been_executed. Example: a "DNS" vertex that ran and failed gives
// error, a non-core one gives not_tested, and one never executed gives test_pending.
ServiceState state_after_run(const VertexFacts& vertex) {
  const bool core = vertex.service_title && one_of(*vertex.service_title, core_titles);
  if (vertex.success) return make_state(vertex, core ? "good" : "tested");
  if (vertex.has_been_executed) return make_state(vertex, core ? "error" : "not_tested");
  return make_state(vertex, "test_pending");
}

void ServiceStateTracker::update_service_states(std::vector<ServiceState> states) {
  std::erase_if(states, [](const ServiceState& s) { return one_of(s.service_title(), never_stored_titles); });
  // Stable, so equal uids become adjacent while keeping their input order.
  std::stable_sort(states.begin(), states.end(),
                   [](const ServiceState& a, const ServiceState& b) { return a.service_uid() < b.service_uid(); });
  // [begin, end) is one run of equal uids.
  for (std::size_t begin = 0; begin < states.size();) {
    std::size_t end = begin + 1;
    while (end < states.size() && states[end].service_uid() == states[begin].service_uid()) ++end;
    std::vector<ServiceState> group(states.begin() + static_cast<std::ptrdiff_t>(begin),
                                    states.begin() + static_cast<std::ptrdiff_t>(end));
    update_service_state(roll_up_states(group));
    begin = end;
  }
  // One report per call, even when every record was filtered out.
  send_service_states();
}

void ServiceStateTracker::update_service_state(ServiceState state) {
  std::string key = ascii_lower(state.service_uid());
  std::unique_lock lock(table_mutex_);
  auto it = table_.find(key);
  // A pending record is stored only when its uid has no entry yet, so a known good or error state
  // stays shown while the service is tested again.
  if (it != table_.end() && state.state() == "test_pending") return;
  table_.insert_or_assign(std::move(key), std::move(state));
}

std::vector<ServiceState> ServiceStateTracker::get_service_states() const {
  std::vector<ServiceState> states;
  {
    // Only the copy happens under the lock; logging and sorting run after it is released.
    std::shared_lock lock(table_mutex_);
    for (const auto& [key, state] : table_) states.push_back(state);
  }
  log::trace(target, fmt::format("All service states ({}):\n{}", states.size(), state_lines(states)));
  // Sorted by title+uid first, then stably by rank, so equal ranks keep title+uid order: titles
  // "Zeta", "DNS", "Alpha" come out DNS, Alpha, Zeta.
  std::stable_sort(states.begin(), states.end(), [](const ServiceState& a, const ServiceState& b) {
    return a.service_title() + a.service_uid() < b.service_title() + b.service_uid();
  });
  std::stable_sort(states.begin(), states.end(), [](const ServiceState& a, const ServiceState& b) {
    return service_title_rank(a.service_title()) < service_title_rank(b.service_title());
  });
  return states;
}

void ServiceStateTracker::remove_service_state(std::string_view uid) {
  // get_service_states takes and releases table_mutex_ before the unique lock below, which must
  // not be requested while the shared one is held. No report is sent here.
  const auto listed = get_service_states();
  std::vector<std::string> uids;
  for (const auto& s : listed) uids.push_back(s.service_uid());
  log::debug(target, fmt::format("Removing {} from\n{}", uid, fmt::join(uids, "\n")));
  std::unique_lock lock(table_mutex_);
  table_.erase(ascii_lower(uid));
}

void ServiceStateTracker::remove_stale_states(std::vector<std::string> configured_uids) {
  // Lower-cased to compare with the lower-cased uids of stored records.
  for (auto& uid : configured_uids) uid = ascii_lower(uid);
  std::vector<std::string> stale;
  {
    std::shared_lock lock(table_mutex_);
    for (const auto& [key, state] : table_) {
      // Core and scheduled states are never removed here, whatever the configured list holds.
      if (state.service_category() == "core" || state.service_category() == "scheduled") continue;
      const std::string record_key = ascii_lower(state.service_uid());
      if (std::find(configured_uids.begin(), configured_uids.end(), record_key) == configured_uids.end()) {
        stale.push_back(record_key);
      }
    }
  }
  log::trace(target, fmt::format("Removing stale states:\n{}", fmt::join(stale, "\n")));
  // Removal happens after the shared lock is released, because remove_service_state takes
  // table_mutex_ itself. No report is sent.
  for (const auto& key : stale) remove_service_state(key);
}

void ServiceStateTracker::remove_network_specific_states() {
  log::trace(target, "Removing network specific states");
  auto states = get_service_states();
  // The device services are kept; every other state is removed.
  std::erase_if(states, [](const ServiceState& s) { return is_device_service(s.service_uid()); });
  log::trace(target, fmt::format("States to remove ({}):\n{}", states.size(), state_lines(states)));
  for (const auto& s : states) remove_service_state(s.service_uid());
  send_service_states();
}

void ServiceStateTracker::clear_service_states() {
  {
    std::unique_lock lock(table_mutex_);
    table_.clear();
  }
  // Called after the unique lock is released: a task started at once on this thread reads the
  // table through get_service_states.
  send_service_states();
}

bool ServiceStateTracker::set_runtime_handle(asio::any_io_executor executor,
                                             std::shared_ptr<ServiceStatesReporter> reporter) {
  std::lock_guard lock(handle_mutex_);
  // Once an executor is stored, later calls change nothing, the reporter included.
  if (executor_) return false;
  executor_ = std::move(executor);
  reporter_ = std::move(reporter);
  return true;
}

void ServiceStateTracker::send_service_states() {
  std::optional<asio::any_io_executor> executor;
  {
    std::lock_guard lock(handle_mutex_);
    if (!executor_) return;
    // Counted even while a task runs: two changes during one report leave reports_due_ at 2, and
    // the running task sends two more snapshots.
    ++reports_due_;
    // The task already sending sends this one as well, once the reports before it are out.
    if (reporting_) return;
    reporting_ = true;
    executor = executor_;
  }
  // Spawned without the lock: called from a thread running that executor, the task starts at once
  // and takes the lock itself.
  asio::co_spawn(*executor, push_states_to_head(), asio::detached);
}

asio::awaitable<void> ServiceStateTracker::push_states_to_head() {
  for (;;) {
    std::shared_ptr<ServiceStatesReporter> reporter;
    {
      std::lock_guard lock(handle_mutex_);
      if (reports_due_ == 0) {
        // Cleared under the same lock send_service_states checks, so a change counted after this
        // starts a new task instead of waiting on one that has ended.
        reporting_ = false;
        co_return;
      }
      --reports_due_;
      reporter = reporter_;
    }
    // With no reporter a due report is used up without sending.
    if (!reporter) continue;
    // The contents are fixed when the report is made, not when the change asked for it.
    auto states = get_service_states();
    try {
      auto call = reporter->update_service_states(std::move(states));
      co_await std::move(call);
    } catch (const std::exception& e) {
      // A report that fails is dropped, as every failure is: the next change sends the whole
      // table again, so the reports after it must still go out.
      log::warn(target, "Service states not sent to Head", {{"error", e.what()}});
    } catch (...) {
      log::warn(target, "Service states not sent to Head");
    }
  }
}

ServiceStateTracker& tracker() {
  // Never deleted, so the object stays usable while static objects are destroyed at exit.
  static ServiceStateTracker* table = new ServiceStateTracker();
  return *table;
}

}  // namespace tarnwick::utils::service_state_tracker
