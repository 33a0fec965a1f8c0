// The location-permission watcher's polling loop: asks for the program's location access status at
// start and every 30 seconds after, and calls one of two callbacks. It knows nothing of the front
// end; the caller's callbacks decide what a status means for the user. The status query is the
// platform seam (its events keep the platform layer's target).
//
// Linux has no per-program location permission, so the status comes from a setting
// (TARNWICK_LOCATION_ACCESS), read once; the loop is written against a status source so that a
// real permission query can stand in its place.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace tarnwick_desktop::utils::startup::location {

// The access status as the permission query reports it: 0 Unspecified, 1 Allowed, 2 Denied; any
// other value is unknown to the watcher.
using AccessStatus = std::int32_t;
inline constexpr AccessStatus kUnspecified = 0;
inline constexpr AccessStatus kAllowed = 1;
inline constexpr AccessStatus kDenied = 2;

// The two stages of one query, each of which can fail with a text: the request, then its answer.
struct StatusQuery {
  std::function<std::expected<void, std::string>()> request;
  std::function<std::expected<AccessStatus, std::string>()> await_status;
};

struct LocationCallbacks {
  std::function<void()> allowed;
  std::function<void()> not_allowed;
};

struct LocationSettings {
  // "allowed", "denied", "unspecified" or a status number.
  std::string access = "allowed";  // TARNWICK_LOCATION_ACCESS
  std::chrono::milliseconds period{std::chrono::seconds(30)};

  static LocationSettings from_environment();
};

// The query of the Linux build: the setting's status, or a request failure for a text that names none.
StatusQuery setting_status_query(const LocationSettings& settings);

// One check: logs, then calls at most one callback.
void check_location_permission(const StatusQuery& query, const LocationCallbacks& callbacks);

// Checks now, then `period` after each check has finished, until the task is cancelled.
asio::awaitable<void> location_permission_loop(StatusQuery query, LocationCallbacks callbacks,
                                               std::chrono::milliseconds period);

}  // namespace tarnwick_desktop::utils::startup::location
