// Connects the script host's IssueStore to the issue tracker (IssueTracker::global() by default),
// mapping the host's IssueKey onto the tracker's.
#pragma once

#include "runtime/src/entity_uploader/issue_tracker.hpp"
#include "runtime/src/procedure/javascript/host_services.hpp"

namespace tarnwick::runtimes::adapters {

// Consumes its argument; the header declares it so that other code can map host keys the same way
// the store does.
entity_uploader::IssueKey to_tracker_key(procedure::javascript::IssueKey key);

// An adapter only: it keeps no issue state of its own, and every call reaches the referenced
// tracker.
class ScriptIssueStore final : public procedure::javascript::IssueStore {
 public:
  // Only a reference is kept, so the tracker passed in, or the global one by default, must outlive
  // this store.
  explicit ScriptIssueStore(entity_uploader::IssueTracker& tracker = entity_uploader::IssueTracker::global())
      : tracker_(tracker) {}

  TarnwickResult<void> resolve_issues(const std::optional<std::string>& service, const std::string& network_key,
                                      models::JsonValue& test_result) override;
  TarnwickResult<void> track_issue(DeviceConfig device_config, models::JsonValue context,
                                   models::EntityCommonData common, models::JsonValue issue) override;
  std::optional<Uuid> existing_issue_uid(procedure::javascript::IssueKey key) override;

 private:
  // Borrowed, not owned; all three overrides forward to it.
  entity_uploader::IssueTracker& tracker_;
};

}  // namespace tarnwick::runtimes::adapters
