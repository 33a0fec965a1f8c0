/*
 * Forwards each script-host issue call to the IssueTracker the store holds. Only
 * existing_issue_uid needs a conversion: it turns the host's IssueKey into the tracker's before
 * asking. The other two calls pass their arguments straight through, and the tracker's result is
 * returned as it is.
 */
#include "runtime/src/runtimes/adapters/script_issue_store.hpp"

namespace tarnwick::runtimes::adapters {

// Takes the key by value so that its code, service and network key strings can be moved into the
// tracker's key instead of copied.
entity_uploader::IssueKey to_tracker_key(procedure::javascript::IssueKey key) {
  return entity_uploader::IssueKey{std::move(key.code), std::move(key.service), std::move(key.network_key)};
}

TarnwickResult<void> ScriptIssueStore::resolve_issues(const std::optional<std::string>& service,
                                                      const std::string& network_key,
                                                      models::JsonValue& test_result) {
  return tracker_.resolve_issues(service, network_key, test_result);
}

TarnwickResult<void> ScriptIssueStore::track_issue(DeviceConfig device_config, models::JsonValue context,
                                                   models::EntityCommonData common, models::JsonValue issue) {
  // Only `common` is moved onward; the tracker's result, success or error, is returned unchanged.
  return tracker_.track_issue(device_config, context, std::move(common), issue);
}

std::optional<Uuid> ScriptIssueStore::existing_issue_uid(procedure::javascript::IssueKey key) {
  // The host key is consumed by the conversion, and the tracker's answer is returned unchanged,
  // empty when it has no UID for that key.
  return tracker_.existing_issue_uid(to_tracker_key(std::move(key)));
}

}  // namespace tarnwick::runtimes::adapters
