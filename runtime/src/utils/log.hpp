// Log events: one small API every component logs through.
//
// An event carries its level, its target (the module path, such as "tarnwick::procedure::runner"),
// the source file and line, a message and named fields. Outputs (rolling files, filters, error
// reporting, per-request capture) are sinks that plug in here, so call sites never change when an
// output is added. Never pass a secret as a message or a field.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::log {

enum class Level { Trace, Debug, Info, Warn, Error };
std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

struct Field {
  std::string name;
  std::string value;  // already rendered (display or debug text)
  bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string file;
  unsigned line = 0;
  std::string message;
  Fields fields;

  // The value of the named field, if any.
  const std::string* field(std::string_view name) const;
};

// A span names a stretch of work on one thread (never held across a coroutine suspension); every
// event emitted inside it is enclosed by it.
// Sinks run on the emitting thread and read the enclosing spans with current_spans().
struct SpanRecord {
  std::string name;
  Fields fields;
};

class Span {
 public:
  explicit Span(std::string name, Fields fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

// The spans open on the calling thread, outermost first.
const std::vector<SpanRecord>& current_spans();

// A sink is called from every thread that logs, possibly at the same time, so its enabled() and
// write() must be thread-safe. They run without any registry lock held: a sink may log, or add and
// remove sinks, from inside them; a sink removed meanwhile may still finish a call already begun.
class Sink {
 public:
  virtual ~Sink() = default;
  // Whether the sink wants events of this level and target; checked before an event is built.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// Sinks are process-wide; adding and removing is thread-safe, and so is logging.
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
bool enabled(Level level, std::string_view target);
void emit(Event event);

// Builds and delivers an event only when some sink wants its level and target. The event's file
// is the call site's source file, named from the repository root ("runtime/src/utils/log.cpp").
void log(Level level, std::string_view target, std::string message, Fields fields = {},
         std::source_location where = std::source_location::current());
inline void trace(std::string_view target, std::string message, Fields fields = {},
                  std::source_location where = std::source_location::current()) {
  log(Level::Trace, target, std::move(message), std::move(fields), where);
}
inline void debug(std::string_view target, std::string message, Fields fields = {},
                  std::source_location where = std::source_location::current()) {
  log(Level::Debug, target, std::move(message), std::move(fields), where);
}
inline void info(std::string_view target, std::string message, Fields fields = {},
                 std::source_location where = std::source_location::current()) {
  log(Level::Info, target, std::move(message), std::move(fields), where);
}
inline void warn(std::string_view target, std::string message, Fields fields = {},
                 std::source_location where = std::source_location::current()) {
  log(Level::Warn, target, std::move(message), std::move(fields), where);
}
inline void error(std::string_view target, std::string message, Fields fields = {},
                  std::source_location where = std::source_location::current()) {
  log(Level::Error, target, std::move(message), std::move(fields), where);
}

// Records every event while it lives, for tests that assert what was logged.
class Capture {
 public:
  explicit Capture(Level min_level = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // Events whose message equals `message`.
  std::vector<Event> with_message(std::string_view message) const;
  void clear();

 private:
  class CaptureSink;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace tarnwick::log
