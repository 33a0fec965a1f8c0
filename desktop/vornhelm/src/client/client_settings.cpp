/*
 * Builds the client's settings from the environment and keeps one process-wide record behind a
 * mutex. A record given to install_client_settings wins; otherwise the first call to
 * default_client_settings reads the environment once and keeps the result. Each thread holds its
 * own shared reference to the record it last got, so a reference it was given stays valid at least
 * until that thread calls again.
 */
#include "desktop/vornhelm/src/client/client_settings.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace vornhelm::client {

namespace {

// Empty or unset gives nullopt. The whole text must parse as a number above 0 and at most one day:
// "1.5" gives 1500 ms, while "2s", "0", "-3" and "90000" give nullopt, and NaN fails the
// positivity test.
std::optional<std::chrono::milliseconds> seconds_from(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  double seconds = std::strtod(v, &end);
  if (*end != '\0' || !(seconds > 0) || seconds > 86400) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

std::mutex settings_mutex;
std::shared_ptr<const ClientSettings> installed;

}  // namespace

ClientSettings ClientSettings::from_environment() {
  ClientSettings s;
  if (const char* path = std::getenv("TARNWICK_VORNHELM_SOCKET"); path && *path) s.socket_path = path;
  if (auto t = seconds_from("TARNWICK_VORNHELM_CLIENT_TIMEOUT_SECONDS")) s.exchange_timeout = *t;
  if (auto t = seconds_from("TARNWICK_VORNHELM_CAPTURE_QUERY_TIMEOUT_SECONDS")) s.capture_query_timeout = *t;
  return s;
}

const ClientSettings& default_client_settings() {
  std::lock_guard lock(settings_mutex);
  if (!installed) installed = std::make_shared<const ClientSettings>(ClientSettings::from_environment());
  // Installed settings live for the rest of the process; a later install keeps the old record alive.
  static thread_local std::shared_ptr<const ClientSettings> held;
  // Replacing this thread's hold drops its previous record only now, after the new one is held.
  held = installed;
  return *held;
}

void install_client_settings(ClientSettings settings) {
  std::lock_guard lock(settings_mutex);
  installed = std::make_shared<const ClientSettings>(std::move(settings));
}

}  // namespace vornhelm::client
