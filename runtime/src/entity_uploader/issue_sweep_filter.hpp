// Which open issues the issue tracker's sweep forgets: those not emitted again since the previous
// sweep that started more than a day ago.
#pragma once

#include <chrono>
#include <optional>

#include "runtime/src/models/entity_records.hpp"
#include "runtime/src/models/issue.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick::entity_uploader {

// Strictly more than this since its start: exactly one day old is not yet stale.
inline constexpr std::chrono::seconds stale_issue_age{86400};

// The rule on its own. The clock is read only for an issue that was not seen.
bool is_stale_issue(bool seen, models::Timestamp start_time, const utils::WallClock& clock);

// A copy of the map key when the entry is stale, else nothing. `Key` is the tracker's key record
// (code, service, optional network key), copied whole.
template <class Key>
std::optional<Key> stale_issue_key(const Key& key, const models::EmittedIssue& issue,
                                   const utils::WallClock& clock = utils::system_wall_clock()) {
  if (!is_stale_issue(issue.seen, issue.start_time, clock)) return std::nullopt;
  return key;
}

}  // namespace tarnwick::entity_uploader
