// Collects the log events of one target while it lives, for tests that check what a part logs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::testing_support {

class CapturedLog {
 public:
  explicit CapturedLog(std::string target) : sink_(std::make_shared<TargetSink>(std::move(target))) {
    tarnwick::log::add_sink(sink_);
  }
  ~CapturedLog() { tarnwick::log::remove_sink(sink_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<tarnwick::log::Event> events() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->events;
  }
  // "LEVEL message" of each event, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(std::string(tarnwick::log::level_name(e.level)) + " " + e.message);
    return out;
  }

 private:
  struct TargetSink : tarnwick::log::Sink {
    explicit TargetSink(std::string t) : target(std::move(t)) {}
    bool enabled(tarnwick::log::Level, std::string_view t) const override { return t == target; }
    void write(const tarnwick::log::Event& event) override {
      std::lock_guard lock(mutex);
      events.push_back(event);
    }
    std::string target;
    mutable std::mutex mutex;
    std::vector<tarnwick::log::Event> events;
  };
  std::shared_ptr<TargetSink> sink_;
};

}  // namespace tarnwick_desktop::testing_support
