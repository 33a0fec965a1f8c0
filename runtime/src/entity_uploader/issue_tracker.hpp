// The issue tracker: an issue reported again and again stays one issue for the backend (one
// issue_uid, one start_time) until a test result resolves it or it goes quiet for a day; every
// report and every resolution is queued for upload, and a packet capture is requested where the
// configuration asks for one.
//
// Times come from an injected wall clock. The map sits behind one blocking lock held only for
// in-memory work; uploads and capture retrievals are handed to the uploader, never done under it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/src/entity_uploader/uploader.hpp"
#include "runtime/src/models/config/device_config.hpp"
#include "runtime/src/models/entity_records.hpp"
#include "runtime/src/models/issue.hpp"
#include "runtime/src/models/json_value.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick::entity_uploader {

struct IssueKey {
  std::string code;
  std::optional<std::string> service;  // absent differs from every present text, "" included
  std::string network_key;
  bool operator==(const IssueKey&) const = default;
};

struct IssueKeyHash {
  std::size_t operator()(const IssueKey& key) const;
};

class IssueTracker {
 public:
  // Both the reuse window of an issue's identity and the age after which a quiet issue is dropped.
  static constexpr std::chrono::seconds kIssueLifetime{86400};

  IssueTracker(EntitySink& sink, const utils::WallClock& clock, models::UuidSource new_uuid = models::random_uuid_v4);

  // The process-wide tracker, feeding the process-wide uploader.
  static IssueTracker& global();

  // Rewrites `issue` to its upload form (with the stored identity when it is a re-report within a
  // day), stores or refreshes its record, requests a capture where configured, and queues it.
  TarnwickResult<void> track_issue(const DeviceConfig& config, const models::JsonValue& context,
                                   models::EntityCommonData common, models::JsonValue& issue);
  // Marks the issues of this service and network named in the result's "resolves" as resolved,
  // and removes "resolves" from the result.
  TarnwickResult<void> resolve_issues(std::optional<std::string> service, std::string network_key,
                                      models::JsonValue& result);
  // Uploads every resolved issue once more (status "RESOLVED", "end_time") and forgets it.
  TarnwickResult<void> clear_resolved_issues();
  // Forgets the issues not reported this cycle that started more than a day ago; clears "seen".
  void remove_stale_issues();

  std::optional<models::EmittedIssue> get_existing_issue(const IssueKey& key) const;
  std::optional<models::EmittedIssue> insert(IssueKey key, models::EmittedIssue issue);
  // Requests a Triage capture for the issue when it has a text "issue_uid" and a start time.
  void upload_issue_pcap(const models::JsonValue& issue, std::optional<std::uint64_t> start_time);

  std::size_t size() const;

 private:
  std::optional<models::EmittedIssue> insert_locked(IssueKey key, models::EmittedIssue issue);

  EntitySink& sink_;
  const utils::WallClock& clock_;
  models::UuidSource new_uuid_;
  mutable std::mutex mutex_;
  std::unordered_map<IssueKey, models::EmittedIssue, IssueKeyHash> issues_;
};

}  // namespace tarnwick::entity_uploader
