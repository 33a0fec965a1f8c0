/*
 * Keeps the daily filter of sent reports: each report's key is hashed with SHA-256 and kept in a
 * set, which is emptied on the first check made on a later UTC date than the last reset. The clock
 * is injected, so tests can move the date.
 */
#include "desktop/shell/src/utils/logging/event_cache.hpp"

#include <openssl/evp.h>

#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::logging::event_cache {
namespace {

constexpr std::string_view kEventCacheTarget = "tarnwick_desktop::utils::logging::event_cache";

// What the day's record keeps of a key: its SHA-256, as a key holds a whole message.
std::string key_digest(const std::string& key) {
  // Sized for the largest digest OpenSSL produces, then cut to the number of bytes SHA-256 writes.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  EVP_Digest(key.data(), key.size(), reinterpret_cast<unsigned char*>(out.data()), &size, EVP_sha256(), nullptr);
  out.resize(size);
  return out;
}

// Floors to whole days since the epoch; system_clock counts from a UTC epoch, so two times map to
// the same value only on the same UTC date.
std::chrono::sys_days event_cache_utc_date(std::chrono::system_clock::time_point t) { return std::chrono::floor<std::chrono::days>(t); }

}  // namespace

std::optional<std::string> cache_key(const ReportEvent& event) {
  const std::string* text = nullptr;
  if (event.message) {
    text = &*event.message;
  } else if (!event.exception_values.empty() && event.exception_values.back()) {
    text = &*event.exception_values.back();
  }
  if (!text) return std::nullopt;
  std::string key = event.logger ? "Some(" + tarnwick::debug::str(*event.logger) + ")" : std::string("None");
  key += '-';
  key += *text;
  return key;
}

EventCache::EventCache(const tarnwick::utils::WallClock& clock) : clock_(&clock), last_reset_(clock.now()) {}

bool EventCache::seen_today(const ReportEvent& event) {
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  // The date check comes before the key is computed, so even a keyless report can start a new day.
  if (event_cache_utc_date(now) != event_cache_utc_date(last_reset_)) {
    keys_.clear();
    last_reset_ = now;
  }
  auto key = cache_key(event);
  if (!key) return false;
  tarnwick::log::debug(kEventCacheTarget, "Checking if event with cache key (" + *key + ") has been seen before");
  return !keys_.insert(key_digest(*key)).second;
}

void EventCache::forget(const ReportEvent& event) {
  auto key = cache_key(event);
  if (!key) return;
  // Hashed before locking, so the lock covers only the erase; erasing a digest that is absent does
  // nothing.
  const std::string digest = key_digest(*key);
  std::lock_guard lock(mutex_);
  keys_.erase(digest);
}

}  // namespace tarnwick_desktop::logging::event_cache
