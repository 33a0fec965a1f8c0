/*
 * Implements the polling loop against a StatusQuery, and the Linux query that turns the access
 * setting into a fixed status. The setting text is parsed once, when the query is built, and both
 * stages then replay that result, so a bad setting fails every round the same way. Each check runs
 * request, then await_status, and stops at the first failure with an error log; otherwise it maps
 * the status to one callback.
 */
#include "desktop/shell/src/utils/startup/location_watcher.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>

#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::utils::startup::location {
namespace {

constexpr std::string_view watcher_log_target = "pal::location::platforms::windows";

// Names match exactly and are case-sensitive; any other text must be a whole base-10 number in the
// int32 range, so "1" gives kAllowed, "7" gives an unknown status 7, and "1x", "" or "9999999999"
// give the error.
std::expected<AccessStatus, std::string> parse_access(const std::string& text) {
  if (text == "allowed") return kAllowed;
  if (text == "denied") return kDenied;
  if (text == "unspecified") return kUnspecified;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (!text.empty() && end && *end == '\0' && value >= INT32_MIN && value <= INT32_MAX)
    return static_cast<AccessStatus>(value);
  return std::unexpected("TARNWICK_LOCATION_ACCESS is not a location access status: '" + text + "'");
}

}  // namespace

LocationSettings LocationSettings::from_environment() {
  LocationSettings settings;
  // An unset or empty variable keeps the default "allowed".
  if (const char* access = std::getenv("TARNWICK_LOCATION_ACCESS"); access && *access) settings.access = access;
  return settings;
}

StatusQuery setting_status_query(const LocationSettings& settings) {
  auto status = parse_access(settings.access);
  return StatusQuery{
      [status]() -> std::expected<void, std::string> {
        // The parse error becomes the request failure, so a bad setting never reaches
        // await_status.
        if (!status) return std::unexpected(status.error());
        return {};
      },
      [status]() -> std::expected<AccessStatus, std::string> { return status; },
  };
}

void check_location_permission(const StatusQuery& query, const LocationCallbacks& callbacks) {
  if (auto requested = query.request(); !requested) {
    tarnwick::log::error(watcher_log_target, "Failed to request location permission status", {{"e", requested.error()}});
    return;
  }
  auto status = query.await_status();
  if (!status) {
    tarnwick::log::error(watcher_log_target, "Failed to await location permission status", {{"e", status.error()}});
    return;
  }
  // Unspecified counts as not allowed; an unknown number calls neither callback and only warns.
  switch (*status) {
    case kAllowed:
      tarnwick::log::trace(watcher_log_target, "Location services enabled, clearing error via callback");
      callbacks.allowed();
      return;
    case kDenied:
      tarnwick::log::trace(watcher_log_target, "Location services denied, sending error via callback");
      callbacks.not_allowed();
      return;
    case kUnspecified:
      tarnwick::log::trace(watcher_log_target, "Location services unspecified, sending error via callback");
      callbacks.not_allowed();
      return;
    default:
      tarnwick::log::warn(watcher_log_target,
                          "Unknown location access status: GeolocationAccessStatus(" + std::to_string(*status) + ")");
  }
}

asio::awaitable<void> location_permission_loop(StatusQuery query, LocationCallbacks callbacks,
                                               std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    check_location_permission(query, callbacks);
    timer.expires_after(period);
    std::error_code ec;
    // redirect_error puts a failed wait, such as a cancelled timer, into `ec` instead of throwing,
    // so the coroutine ends quietly.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace tarnwick_desktop::utils::startup::location
