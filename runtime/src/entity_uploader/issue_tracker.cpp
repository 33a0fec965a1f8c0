/*
 * Keeps the issues a script reports, keyed by code, service and network key, and queues every
 * report to the sink as an Issue. A re-report within kIssueLifetime reuses the open issue's uid
 * and start_time. resolve_issues marks listed codes resolved, clear_resolved_issues queues their
 * final form and forgets them, and remove_stale_issues drops old unseen ones. The map is bounded
 * in count and estimated bytes; when it is full, the service holding the most loses its least
 * recently reported unresolved record. One mutex guards all state, and the _locked helpers expect
 * it held.
 */
#include "runtime/src/entity_uploader/issue_tracker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "runtime/src/models/pcap_setting.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::entity_uploader {

namespace {

constexpr std::string_view kIssueTrackerTarget = "tarnwick::entity_uploader::issue_tracker";

using models::JsonValue;

// The pointer points into `object` and stays valid only while `object` is unchanged; a missing
// member, or one that is not a string, gives null.
const std::string* text_member(const JsonValue& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// What the script sent, as texts that only repeat it keep it.
std::string debug_of(const JsonValue& value) { return models::to_json_echo(value); }
json::Unexpected unexpected_of(const JsonValue& v) { return json::unexpected_of(v, utils::kDataBytesEchoed); }

// An issue code as the tracker's log lines repeat it.
std::string echo_code(std::string_view code) { return utils::cut_text(code, utils::kDataBytesEchoed); }

// Gives whole seconds since the epoch of the start_time text, floored; a missing, unparsable or
// pre-epoch time gives nothing, and then no capture can be requested.
std::optional<std::uint64_t> start_seconds(const JsonValue& issue) {
  const std::string* text = text_member(issue, "start_time");
  if (!text) return std::nullopt;
  auto when = models::parse_issue_time(*text);
  if (!when) return std::nullopt;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(*when).time_since_epoch().count();
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

bool wants_full_capture(const DeviceConfig& config) {
  const auto& pcap = config.global.pcap_configuration;
  // An unset flag or unset mode counts as off, so only an enabled flag together with mode 'full'
  // asks for a capture on a re-report.
  return pcap.pcap_enabled.value_or(false) && pcap.pcap_mode.value_or("none") == "full";
}

}  // namespace

std::size_t IssueKeyHash::operator()(const IssueKey& key) const {
  std::size_t h = std::hash<std::string>{}(key.code);
  const auto mix = [&](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  // An absent service hashes to a fixed value, and the separate flag mix keeps it apart from a
  // service whose text hashes to that same value.
  mix(key.service ? std::hash<std::string>{}(*key.service) : 0x5bd1e995);
  mix(key.service ? 1 : 0);
  mix(std::hash<std::string>{}(key.network_key));
  return h;
}

IssueTracker::IssueTracker(EntitySink& sink, const utils::WallClock& clock, models::UuidSource new_uuid)
    : sink_(sink), clock_(clock), new_uuid_(std::move(new_uuid)) {}

IssueTracker& IssueTracker::global() {
  // Built on first use, and bound to the process sink and the system clock for the rest of the
  // program.
  static IssueTracker tracker(EntityUploader::process_sink(), utils::system_wall_clock());
  return tracker;
}

TarnwickResult<void> IssueTracker::track_issue(const DeviceConfig& config, const JsonValue& context,
                                               models::EntityCommonData common, JsonValue& issue) {
  const std::string* code = text_member(issue, "code");
  if (!code) {
    return std::unexpected(TarnwickError::unrecognized_entity_emitted("Issue code could not be extracted from the issue."));
  }
  // Both code and network key are required; a failure here returns before the lock is taken, and
  // nothing is sent.
  const std::string* network_key = text_member(context, "network_key");
  if (!network_key) {
    return std::unexpected(
        TarnwickError::unrecognized_entity_emitted("Network key could not be extracted from context"));
  }
  IssueKey key{*code, common.service, *network_key};

  // One hold of the lock from the look-up to the queuing: two first reports of one issue racing
  // each other cannot both open it; the second becomes a re-report of the first.
  std::unique_lock lock(mutex_);
  auto found = issues_.find(key);
  // Read before to_api_json rewrites the issue, so the capture uses the start_time the script
  // sent.
  const std::optional<std::uint64_t> capture_start = start_seconds(issue);

  JsonValue context_copy = context;
  JsonValue common_value = common.to_value();
  if (!common_value.is_object()) {
    return std::unexpected(TarnwickError::invalid_data_emitted("Invalid Common Data created."));
  }
  const auto now = clock_.now();
  models::IssueEnvironment env;
  env.now = [now] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(now); };
  env.new_uuid = new_uuid_;
  // A failed rewrite returns before anything is kept or sent.
  if (auto rewritten = models::to_api_json(context_copy, common_value, issue, env); !rewritten) {
    return std::unexpected(std::move(rewritten.error()));
  }

  if (found != issues_.end()) {
    models::EmittedIssue& record = found->second.record;
    // Within kIssueLifetime of the kept start, the report repeats the open issue: its uid and
    // start_time replace the fresh ones, and only the timestamp is stored. Past that, the issue
    // goes out with its new uid and start_time, while the record keeps its own.
    if (now - record.start_time < kIssueLifetime) {
      issue["issue_uid"] = record.issue_uid.to_string();
      issue["start_time"] = models::serialize_timestamp(record.start_time);
      if (const std::string* stamp = text_member(issue, "timestamp")) {
        if (auto when = models::parse_issue_time(*stamp)) {
          record.timestamp = *when;
        } else {
          log::warn(kIssueTrackerTarget, fmt::format("Could not parse Issue timestamp {}: {}",
                                                      utils::cut_text(*stamp, utils::kDataBytesEchoed), when.error()));
        }
      } else {
        log::warn(kIssueTrackerTarget, "Issue is missing timestamp: " + debug_of(issue));
      }
    }
    // A re-report asks for a capture only in full capture mode, while a first report does so under
    // any setting other than None.
    if (wants_full_capture(config)) upload_issue_pcap(issue, capture_start);
    record.seen = true;
    // Makes this the newest report in its service's order, so it is the last of that service's
    // records to be evicted.
    reported_locked(found);
  } else {
    auto parsed = models::EmittedIssue::parse_fields(issue);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    parsed->seen = true;
    parsed->resolved = false;
    // Judged before the tree is copied: one too large to keep is not copied, only uploaded.
    const std::size_t cost = record_cost(key, issue);
    if (cost <= kMaxKeptBytes) parsed->issue = issue;
    keep_locked(std::move(key), std::move(*parsed), cost);
    const auto setting = models::pcap_setting(config.global.pcap_configuration);
    if (setting == models::PcapSetting::None) {
      log::debug(kIssueTrackerTarget, "PCAP setting is none, not uploading");
    } else {
      log::debug(kIssueTrackerTarget, "PCAP setting is " + std::string(models::debug_text(setting)));
      upload_issue_pcap(issue, capture_start);
    }
  }
  sink_.send_entity(EntityType::Issue, models::to_json_text(issue));
  return {};
}

// The uid comes from the rewritten issue, so on a re-report within the lifetime it is the kept
// uid.
void IssueTracker::upload_issue_pcap(const JsonValue& issue, std::optional<std::uint64_t> start_time) {
  const std::string* uid = text_member(issue, "issue_uid");
  if (!uid || !start_time) {
    log::error(kIssueTrackerTarget, "Failed to upload pcap: Could not retrieve the issue_uid and start_time for upload.");
    return;
  }
  sink_.spawn_pcap_retrieval(*uid, *start_time, PcapUploadType::Triage);
}

TarnwickResult<void> IssueTracker::resolve_issues(std::optional<std::string> service, std::string network_key,
                                                  JsonValue& result) {
  if (log::enabled(log::Level::Trace, kIssueTrackerTarget)) {
    log::trace(kIssueTrackerTarget, fmt::format("Checking which issues can be resolved {}by {}",
                                    service ? "for " + *service + " " : std::string(), debug_of(result)));
  }
  auto it = result.is_object() ? result.find("resolves") : result.end();
  if (!result.is_object() || it == result.end()) {
    return std::unexpected(
        TarnwickError::invalid_data_emitted("Test result missing 'resolves' array: " + debug_of(result)));
  }
  // 'resolves' is taken out of the result before its type is checked, so the result loses it even
  // when the call then fails; one non-string element fails the whole list.
  JsonValue resolves = std::move(*it);
  result.erase(it);
  if (!resolves.is_array()) {
    return std::unexpected(TarnwickError::invalid_json_data_emitted(json::invalid_type(unexpected_of(resolves), "a sequence")));
  }
  std::vector<std::string> codes;
  for (const auto& element : resolves) {
    if (!element.is_string()) {
      return std::unexpected(TarnwickError::invalid_json_data_emitted(json::invalid_type(unexpected_of(element), "a string")));
    }
    codes.push_back(element.get<std::string>());
  }

  std::lock_guard lock(mutex_);
  // With a service given, logs every tracked code for that service and network; an absent service
  // compares equal only to other absent ones.
  if (service) {
    std::vector<std::string> tracked;
    for (const auto& [key, record] : issues_) {
      if (key.service == service && key.network_key == network_key) tracked.push_back(key.code);
    }
    std::string listed = "[";
    for (std::size_t i = 0; i < tracked.size(); ++i) listed += (i ? ", " : "") + json::quote(tracked[i]);
    listed += "]";
    log::debug(kIssueTrackerTarget, fmt::format("All issues({}) for {} on {}: {}", tracked.size(), *service, network_key, listed));
  }
  // All issues resolved by this call share this one end_time.
  const std::string end_time = models::serialize_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.now()));
  for (auto& [key, kept] : issues_) {
    models::EmittedIssue& record = kept.record;
    if (record.service != service || record.network_key != network_key) continue;
    if (std::find(codes.begin(), codes.end(), record.code) == codes.end()) continue;
    log::debug(kIssueTrackerTarget, fmt::format("Marking {} as resolved{} on {}", record.code,
                                    service ? " for " + *service : std::string(), network_key));
    // A first resolution takes the record out of eviction and counts it as resolved. Resolving it
    // again only takes its old cost out of resolved_bytes_ before the new cost goes in. services_
    // holds an entry for the key's service for as long as any record of that service is kept.
    if (!record.resolved) {
      services_.find(key.service)->second.forgettable.erase(kept.last_report);
      record.resolved = true;
      ++resolved_count_;
    } else {
      resolved_bytes_ -= kept.cost;
    }
    kept_bytes_ -= kept.cost;
    record.issue["status"] = "RESOLVED";
    record.issue["end_time"] = end_time;
    // The status and end_time grow the tree, so the cost is measured again, and both totals take
    // the new figure.
    kept.cost = record_cost(key, record.issue);
    kept_bytes_ += kept.cost;
    resolved_bytes_ += kept.cost;
  }
  return {};
}

TarnwickResult<void> IssueTracker::clear_resolved_issues() {
  std::lock_guard lock(mutex_);
  for (auto it = issues_.begin(); it != issues_.end();) {
    // The next iterator is taken first because forget_locked erases the current node.
    const auto next = std::next(it);
    if (it->second.record.resolved) {
      std::string text = models::to_json_text(it->second.record.issue);
      if (log::enabled(log::Level::Trace, kIssueTrackerTarget)) log::trace(kIssueTrackerTarget, "\tClearing " + text);
      // Each resolved issue is queued in its final form before it is forgotten.
      sink_.send_entity(EntityType::Issue, std::move(text));
      forget_locked(it);
    }
    it = next;
  }
  return {};
}

void IssueTracker::remove_stale_issues() {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  for (auto it = issues_.begin(); it != issues_.end();) {
    const auto next = std::next(it);
    const models::EmittedIssue& record = it->second.record;
    // Only records that were not reported since the last sweep and that started more than
    // kIssueLifetime ago are forgotten.
    if (!record.seen && now - record.start_time > kIssueLifetime) forget_locked(it);
    it = next;
  }
  // Every remaining record starts the next period unseen; a report before the next sweep marks it
  // seen again.
  for (auto& [key, kept] : issues_) kept.record.seen = false;
}

std::optional<models::EmittedIssue> IssueTracker::get_existing_issue(const IssueKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = issues_.find(key);
  if (it == issues_.end()) return std::nullopt;
  return it->second.record;
}

std::optional<Uuid> IssueTracker::existing_issue_uid(const IssueKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = issues_.find(key);
  if (it == issues_.end()) return std::nullopt;
  return it->second.record.issue_uid;
}

// Replaces any record under the key and returns the one it held; the cost is measured from the new
// record's tree.
std::optional<models::EmittedIssue> IssueTracker::insert(IssueKey key, models::EmittedIssue issue) {
  std::lock_guard lock(mutex_);
  const std::size_t cost = record_cost(key, issue.issue);
  return insert_locked(std::move(key), std::move(issue), cost);
}

std::size_t IssueTracker::record_cost(const IssueKey& key, const JsonValue& issue) {
  // The key's texts are held twice, in the key and in the record; the rest of both, the map's node
  // and the service order's entry are about a fixed size.
  const std::size_t texts = key.code.size() + key.network_key.size() + (key.service ? key.service->size() : 0);
  constexpr std::size_t kFixed = sizeof(IssueKey) + sizeof(Kept) + 128;
  return json::tree_cost(issue) + 2 * texts + kFixed;
}

std::optional<models::EmittedIssue> IssueTracker::insert_locked(IssueKey key, models::EmittedIssue issue,
                                                                std::size_t cost) {
  std::optional<models::EmittedIssue> previous;
  if (auto it = issues_.find(key); it != issues_.end()) {
    // Forgetting first frees the key and takes the old record out of the totals, so try_emplace in
    // keep_locked can insert and the totals count only the new record.
    previous = std::move(it->second.record);
    forget_locked(it);
  }
  keep_locked(std::move(key), std::move(issue), cost);
  return previous;
}

bool IssueTracker::keep_locked(IssueKey&& key, models::EmittedIssue&& issue, std::size_t cost) {
  // A record larger than the whole byte budget is never kept, and no other record is evicted for
  // it.
  if (cost > kMaxKeptBytes) {
    log::warn(kIssueTrackerTarget, "Issue too large to keep, uploaded without tracking it: " + echo_code(key.code));
    return false;
  }
  if (!make_room_locked(cost)) {
    log::warn(kIssueTrackerTarget,
              "Issue tracker holds only resolved issues, uploaded without tracking it: " + echo_code(key.code));
    return false;
  }
  const bool resolved = issue.resolved;
  // Each keep takes a new report number. Numbers only grow, so they order a service's reports and
  // never collide as keys of its forgettable map.
  auto [it, inserted] = issues_.try_emplace(std::move(key), Kept{std::move(issue), cost, ++reports_});
  if (!inserted) return false;  // the caller forgot what was stored under the key first
  kept_bytes_ += cost;
  ServiceIssues& service = services_[it->first.service];
  ++service.kept;
  if (resolved) {
    ++resolved_count_;
    resolved_bytes_ += cost;
  } else {
    // Only unresolved records can be evicted; resolved ones wait for clear_resolved_issues.
    service.forgettable.emplace(it->second.last_report, &it->first);
  }
  return true;
}

bool IssueTracker::make_room_locked(std::size_t cost) {
  // Resolved records stay until their resolution is queued: when they alone leave no room, nothing
  // is forgotten in vain.
  if (resolved_count_ + 1 > kMaxKeptIssues || resolved_bytes_ + cost > kMaxKeptBytes) return false;
  // Loops until one more record of `cost` bytes fits under both the count limit and the byte
  // limit.
  while (issues_.size() + 1 > kMaxKeptIssues || kept_bytes_ + cost > kMaxKeptBytes) {
    // The service that holds the most; between equals, the one whose oldest report is older.
    ServiceIssues* most = nullptr;
    for (auto& [name, service] : services_) {
      if (service.forgettable.empty()) continue;
      // `kept` counts resolved records too. Example: if A and B hold 5 records each, and A's
      // oldest report is 40 while B's is 12, then B loses report 12.
      if (!most || service.kept > most->kept ||
          (service.kept == most->kept && service.forgettable.begin()->first < most->forgettable.begin()->first)) {
        most = &service;
      }
    }
    if (!most) return false;
    auto it = issues_.find(*most->forgettable.begin()->second);
    log::warn(kIssueTrackerTarget, "Issue tracker full, forgetting the least recently reported issue: " +
                                       echo_code(it->first.code));
    forget_locked(it);
  }
  return true;
}

void IssueTracker::forget_locked(Map::iterator it) {
  Kept& kept = it->second;
  auto service = services_.find(it->first.service);
  if (kept.record.resolved) {
    --resolved_count_;
    resolved_bytes_ -= kept.cost;
  } else {
    service->second.forgettable.erase(kept.last_report);
  }
  kept_bytes_ -= kept.cost;
  // A service's entry goes with its last record, so services_ holds only services that still have
  // records.
  if (--service->second.kept == 0) services_.erase(service);
  json::release(kept.record.issue);
  issues_.erase(it);
}

void IssueTracker::reported_locked(Map::iterator it) {
  Kept& kept = it->second;
  const std::uint64_t previous = kept.last_report;
  kept.last_report = ++reports_;
  // A resolved record is not in the eviction order, so only its report number moves.
  if (kept.record.resolved) return;
  auto& order = services_.find(it->first.service)->second.forgettable;
  // The old number is erased first, and the new number is the largest so far, so the record moves
  // to the back of its service's order.
  order.erase(previous);
  order.emplace(kept.last_report, &it->first);
}

std::size_t IssueTracker::size() const {
  std::lock_guard lock(mutex_);
  return issues_.size();
}

}  // namespace tarnwick::entity_uploader
