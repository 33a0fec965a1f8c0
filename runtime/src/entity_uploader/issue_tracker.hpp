// The issue tracker: an issue reported again and again stays one issue for the backend (one
// issue_uid, one start_time) until a test result resolves it or it goes quiet for a day; every
// report and every resolution is queued for upload, and a packet capture is requested where the
// configuration asks for one.
//
// Times come from an injected wall clock. The map sits behind one blocking lock held only for
// in-memory work; uploads and capture retrievals are handed to the uploader, never done under it.
//
// What is kept is bounded in count and in bytes, since a script decides how many distinct issues
// there are and how large each is. To make room the tracker forgets the least recently reported
// issue of the service that holds the most, so a script that floods distinct codes forgets its own
// issues first. A resolved issue is kept until its resolution has been queued; an issue too large
// to keep alone is uploaded as a first report and forgotten at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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
  // The most issues kept, and the most bytes they may cost together (one record's cost: its
  // upload-form tree as json::tree_cost counts it, and the texts of its key).
  static constexpr std::size_t kMaxKeptIssues = 1000;
  static constexpr std::size_t kMaxKeptBytes = 16u * 1024u * 1024u;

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
  // The uid of the issue kept under `key`, read without copying the record.
  std::optional<Uuid> existing_issue_uid(const IssueKey& key) const;
  // Stores the record under the key (within the bounds, as a first report is) and returns the
  // record it replaced, if any.
  std::optional<models::EmittedIssue> insert(IssueKey key, models::EmittedIssue issue);
  // Requests a Triage capture for the issue when it has a text "issue_uid" and a start time.
  void upload_issue_pcap(const models::JsonValue& issue, std::optional<std::uint64_t> start_time);

  std::size_t size() const;

 private:
  struct Kept {
    models::EmittedIssue record;
    std::size_t cost = 0;
    std::uint64_t last_report = 0;  // the tracker's own report count when it was last reported
  };
  using Map = std::unordered_map<IssueKey, Kept, IssueKeyHash>;
  // One service's kept issues: how many, and those that may be forgotten (not resolved) by their
  // last report, oldest first. The keys point into the map, whose nodes do not move.
  struct ServiceIssues {
    std::size_t kept = 0;
    std::map<std::uint64_t, const IssueKey*> forgettable;
  };

  static std::size_t record_cost(const IssueKey& key, const models::JsonValue& issue);
  std::optional<models::EmittedIssue> insert_locked(IssueKey key, models::EmittedIssue issue, std::size_t cost);
  // Stores the record when it fits or room can be made for it; else logs why it is not kept.
  bool keep_locked(IssueKey&& key, models::EmittedIssue&& issue, std::size_t cost);
  // Forgets issues until one more of `cost` fits; false (and nothing forgotten) when it cannot.
  bool make_room_locked(std::size_t cost);
  void forget_locked(Map::iterator it);
  void reported_locked(Map::iterator it);
  void resolved_locked(Kept& kept);

  EntitySink& sink_;
  const utils::WallClock& clock_;
  models::UuidSource new_uuid_;
  mutable std::mutex mutex_;
  Map issues_;
  std::map<std::optional<std::string>, ServiceIssues> services_;
  std::uint64_t reports_ = 0;
  std::size_t kept_bytes_ = 0;
  // The resolved records, which stay until their resolution is queued.
  std::size_t resolved_count_ = 0;
  std::size_t resolved_bytes_ = 0;
};

}  // namespace tarnwick::entity_uploader
