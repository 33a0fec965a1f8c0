/*
 * Keeps the release hook that the free start_sending calls, so callers can reach the messenger
 * without naming it.
 */
#include "desktop/shell/src/utils/front_end_messenger/start_sending.hpp"

#include <mutex>
#include <utility>

namespace tarnwick_desktop::front_end_messenger {
namespace {

std::mutex mutex;
std::function<void()> current_release;

}  // namespace

std::expected<void, std::string> start_sending() {
  std::function<void()> release;
  {
    std::lock_guard lock(mutex);
    // The hook is copied and then called outside the mutex, so a hook that calls set_release
    // cannot deadlock on it.
    release = current_release;
  }
  // Fails before set_release is called, or when an empty function was set.
  if (!release) return std::unexpected(std::string("FRONTEND Message hasn't started yet."));
  release();
  return {};
}

void set_release(std::function<void()> release) {
  std::lock_guard lock(mutex);
  current_release = std::move(release);
}

}  // namespace tarnwick_desktop::front_end_messenger
