// Spans with a level and a target, and the observers that follow spans as they open and close
// (performance traces). A plain `Span` is an info span with no target.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/src/utils/log.hpp"

namespace tarnwick::log {

struct SpanInfo {
  const SpanRecord& record;
  Level level;
  std::string_view target;
  std::size_t depth;  // the span's index in current_spans()
};

// Told of every span of every thread, on the thread it opens and closes on; must be thread-safe.
class SpanObserver {
 public:
  virtual ~SpanObserver() = default;
  virtual void span_entered(const SpanInfo& span) = 0;
  virtual void span_exited(const SpanInfo& span) = 0;
};

void add_span_observer(std::shared_ptr<SpanObserver> observer);
void remove_span_observer(const std::shared_ptr<SpanObserver>& observer);

namespace detail {
// The level and target the next Span constructed on this thread is opened with.
void set_next_span_level(Level level, std::string_view target);
}  // namespace detail

class LeveledSpan {
 public:
  LeveledSpan(Level level, std::string_view target, std::string name, Fields fields = {})
      : span_((detail::set_next_span_level(level, target), std::move(name)), std::move(fields)) {}

 private:
  Span span_;
};

}  // namespace tarnwick::log
