/*
 * Records the version, the commit and a start time once per process. Every caller formats a record
 * first, but only the caller that wins the claimed flag stores it and then publishes stored.
 * Readers get null until that publication.
 */
#include "desktop/shell/src/zeruz_info.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/src/models/upload_event.hpp"

namespace tarnwick_desktop {
namespace {

std::atomic<bool> claimed{false};
std::atomic<bool> stored{false};
ZeruzInfo info;

}  // namespace

std::string_view build_commit_hash() { return TARNWICK_COMMIT_HASH; }

void init_zeruz_info() {
  ZeruzInfo record{std::string(kZeruzVersion), std::string(build_commit_hash()),
                   tarnwick::entity_uploader::events::rfc3339_timestamp(std::chrono::system_clock::now())};
  bool expected = false;
  // A caller that loses the claim spins until the winner has published, so zeruz_info() is
  // non-null once any call returns.
  if (!claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    while (!stored.load(std::memory_order_acquire)) std::this_thread::yield();
    return;
  }
  info = std::move(record);
  stored.store(true, std::memory_order_release);
}

const ZeruzInfo* zeruz_info() { return stored.load(std::memory_order_acquire) ? &info : nullptr; }

}  // namespace tarnwick_desktop
