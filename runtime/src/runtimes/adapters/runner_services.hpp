// Connects the procedure runner's ScriptFetcher, IssueSweep and DeviceIdentitySource to the
// backend client (get_script), the issue tracker's two sweeps and the global state.
#pragma once

#include "runtime/src/entity_uploader/issue_tracker.hpp"
#include "runtime/src/procedure/runner.hpp"

namespace tarnwick::runtimes::adapters {

class ApiScriptFetcher final : public procedure::ScriptFetcher {
 public:
  asio::awaitable<TarnwickResult<std::string>> get_script(const std::string& name, const std::string& version) override;
};

class TrackerIssueSweep final : public procedure::IssueSweep {
 public:
  explicit TrackerIssueSweep(entity_uploader::IssueTracker& tracker = entity_uploader::IssueTracker::global())
      : tracker_(tracker) {}
  TarnwickResult<void> clear_resolved_issues() override { return tracker_.clear_resolved_issues(); }
  void remove_stale_issues() override { tracker_.remove_stale_issues(); }

 private:
  entity_uploader::IssueTracker& tracker_;
};

class GlobalStateIdentity final : public procedure::DeviceIdentitySource {
 public:
  TarnwickResult<procedure::DeviceIdentity> device_identity() const override;
};

}  // namespace tarnwick::runtimes::adapters
