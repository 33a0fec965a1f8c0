#include "runtime/src/utils/log.hpp"

#include "runtime/src/utils/log_spans.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace tarnwick::log {

namespace {

using SinkList = std::vector<std::shared_ptr<Sink>>;

// Logging reads the sink list on every call, from any thread, while sinks are added rarely. The list
// is therefore replaced, never changed in place: a logging call takes the current list without a
// lock and keeps it alive for the duration of the call, so a sink may log, or add or remove sinks,
// from inside write() without deadlock, and a removed sink finishes the call it is in.
class Registry {
 public:
  std::shared_ptr<const SinkList> snapshot() const { return sinks_.load(std::memory_order_acquire); }

  void add(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(writers_);
    auto next = std::make_shared<SinkList>(*snapshot());
    next->push_back(std::move(sink));
    sinks_.store(std::move(next), std::memory_order_release);
  }

  void remove(const std::shared_ptr<Sink>& sink) {
    std::lock_guard lock(writers_);
    auto next = std::make_shared<SinkList>(*snapshot());
    next->erase(std::remove(next->begin(), next->end(), sink), next->end());
    sinks_.store(std::move(next), std::memory_order_release);
  }

 private:
  std::mutex writers_;  // serialises replacements so that none is lost
  std::atomic<std::shared_ptr<const SinkList>> sinks_{std::make_shared<const SinkList>()};
};

Registry& registry() {
  // Never destroyed: threads may still log while static objects are torn down at exit.
  static Registry* instance = new Registry;
  return *instance;
}

bool any_enabled(const SinkList& sinks, Level level, std::string_view target) {
  return std::any_of(sinks.begin(), sinks.end(),
                     [&](const std::shared_ptr<Sink>& s) { return s->enabled(level, target); });
}

void deliver(const SinkList& sinks, const Event& event) {
  for (const auto& s : sinks) {
    if (s->enabled(event.level, event.target)) s->write(event);
  }
}

// Event files are named from the repository root ("runtime/src/procedure/runner.cpp"), not by the
// absolute path of the machine that built them. The root is found from this file's own path.
std::string_view relative_source(std::string_view file) {
  static const std::string_view root = [] {
    constexpr std::string_view self_suffix = "runtime/src/utils/log.cpp";
    std::string_view self = std::source_location::current().file_name();
    if (self.size() >= self_suffix.size() && self.substr(self.size() - self_suffix.size()) == self_suffix)
      return self.substr(0, self.size() - self_suffix.size());
    return std::string_view{};
  }();
  if (!root.empty() && file.substr(0, root.size()) == root) file.remove_prefix(root.size());
  return file;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

namespace {

thread_local std::vector<SpanRecord> open_spans;

// The level and target of each open span, beside open_spans.
struct SpanLevel {
  Level level = Level::Info;
  std::string target;
};
thread_local std::vector<SpanLevel> open_span_levels;
thread_local SpanLevel next_span_level;

// Observers are read on every span and changed rarely: the list is replaced, never changed in place.
using ObserverList = std::vector<std::shared_ptr<SpanObserver>>;
struct SpanObservers {
  std::mutex writers;
  std::atomic<std::shared_ptr<const ObserverList>> list{std::make_shared<const ObserverList>()};
};
SpanObservers& span_observers() {
  static SpanObservers* instance = new SpanObservers;  // never destroyed, as the sink registry
  return *instance;
}

void notify_span(bool entered) {
  const auto observers = span_observers().list.load(std::memory_order_acquire);
  if (observers->empty()) return;
  const SpanLevel& meta = open_span_levels.back();
  const SpanInfo info{open_spans.back(), meta.level, meta.target, open_spans.size() - 1};
  for (const auto& o : *observers) entered ? o->span_entered(info) : o->span_exited(info);
}

}  // namespace

namespace detail {
void set_next_span_level(Level level, std::string_view target) { next_span_level = {level, std::string(target)}; }
}  // namespace detail

void add_span_observer(std::shared_ptr<SpanObserver> observer) {
  if (!observer) return;
  auto& o = span_observers();
  std::lock_guard lock(o.writers);
  auto next = std::make_shared<ObserverList>(*o.list.load());
  next->push_back(std::move(observer));
  o.list.store(std::move(next), std::memory_order_release);
}

void remove_span_observer(const std::shared_ptr<SpanObserver>& observer) {
  auto& o = span_observers();
  std::lock_guard lock(o.writers);
  auto next = std::make_shared<ObserverList>(*o.list.load());
  next->erase(std::remove(next->begin(), next->end(), observer), next->end());
  o.list.store(std::move(next), std::memory_order_release);
}

Span::Span(std::string name, Fields fields) {
  open_spans.push_back({std::move(name), std::move(fields)});
  open_span_levels.push_back(std::exchange(next_span_level, SpanLevel{}));
  notify_span(true);
}

Span::~Span() {
  notify_span(false);
  open_span_levels.pop_back();
  open_spans.pop_back();
}
const std::vector<SpanRecord>& current_spans() { return open_spans; }

const std::string* Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

void add_sink(std::shared_ptr<Sink> sink) {
  if (sink) registry().add(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) { registry().remove(sink); }

bool enabled(Level level, std::string_view target) { return any_enabled(*registry().snapshot(), level, target); }

void emit(Event event) { deliver(*registry().snapshot(), event); }

void log(Level level, std::string_view target, std::string message, Fields fields, std::source_location where) {
  const auto sinks = registry().snapshot();
  if (!any_enabled(*sinks, level, target)) return;
  Event event;
  event.level = level;
  event.target = std::string(target);
  event.file = std::string(relative_source(where.file_name()));
  event.line = where.line();
  event.message = std::move(message);
  event.fields = std::move(fields);
  deliver(*sinks, event);
}

class Capture::CaptureSink final : public Sink {
 public:
  explicit CaptureSink(Level min_level) : min_level_(min_level) {}

  bool enabled(Level level, std::string_view) const override { return level >= min_level_; }

  void write(const Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  const Level min_level_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

Capture::Capture(Level min_level) : sink_(std::make_shared<CaptureSink>(min_level)) { add_sink(sink_); }

Capture::~Capture() { remove_sink(sink_); }

std::vector<Event> Capture::events() const { return sink_->events(); }

std::vector<Event> Capture::with_message(std::string_view message) const {
  std::vector<Event> out;
  for (auto& e : sink_->events()) {
    if (e.message == message) out.push_back(std::move(e));
  }
  return out;
}

void Capture::clear() { sink_->clear(); }

}  // namespace tarnwick::log
