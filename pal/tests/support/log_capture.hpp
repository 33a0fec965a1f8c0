// Collects the log events written while it lives.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "runtime/src/utils/log.hpp"

namespace pal::testing {

// Adds a sink to the global log for its lifetime and removes it on destruction. The queries read a
// locked copy of what was written in between.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { tarnwick::log::add_sink(sink_); }
  ~LogCapture() { tarnwick::log::remove_sink(sink_); }

  // The copy is taken under the lock, so the caller can iterate it while handler threads keep
  // logging.
  std::vector<tarnwick::log::Event> events() const {
    std::lock_guard guard(sink_->mutex);
    return sink_->events;
  }
  bool has(tarnwick::log::Level level, const std::string& message) const {
    for (const auto& e : events())
      if (e.level == level && e.message == message) return true;
    return false;
  }
  bool has_prefix(tarnwick::log::Level level, const std::string& prefix) const {
    for (const auto& e : events())
      if (e.level == level && e.message.starts_with(prefix)) return true;
    return false;
  }
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    // Matches only the whole message, at any level.
    for (const auto& e : events()) n += e.message == message;
    return n;
  }

 private:
  struct Sink : tarnwick::log::Sink {
    // Accepts every level and target, so Trace events are captured too.
    bool enabled(tarnwick::log::Level, std::string_view) const override { return true; }
    void write(const tarnwick::log::Event& e) override {
      // Writes can come from the blocking pool's threads as well as the test thread.
      std::lock_guard guard(mutex);
      events.push_back(e);
    }
    mutable std::mutex mutex;
    std::vector<tarnwick::log::Event> events;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace pal::testing
