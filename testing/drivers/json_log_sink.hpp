// Log events as JSON lines, every level included, so that a test can parse what a driver logged:
// either plain {"level", "target", "message", "fields"} objects on stderr, or the same object wrapped
// as {"log": {...}} on stdout for drivers whose output interleaves logs with verdicts.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::testing {

// One line to a stream, whole, under a lock shared by every writer of the driver.
inline void print_line(const std::string& line, std::FILE* stream = stdout) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

class JsonLogSink : public log::Sink {
 public:
  JsonLogSink(std::FILE* stream, bool wrapped) : stream_(stream), wrapped_(wrapped) {}
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& e) override {
    json::Writer w;
    if (wrapped_) w.begin_object().key("log");
    w.begin_object();
    w.key("level").string(log::level_name(e.level));
    w.key("target").string(e.target);
    w.key("message").string(e.message);
    w.key("fields").begin_object();
    for (const auto& f : e.fields) w.key(f.name).string(f.value);
    w.end_object().end_object();
    if (wrapped_) w.end_object();
    print_line(w.take(), stream_);
  }

 private:
  std::FILE* stream_;
  bool wrapped_;
};

inline void log_json_to_stderr() { log::add_sink(std::make_shared<JsonLogSink>(stderr, false)); }
inline void log_json_to_stdout() { log::add_sink(std::make_shared<JsonLogSink>(stdout, true)); }

// Plain {"level", "target", "message", "fields"} objects on stdout, for drivers whose whole output
// is their log.
inline void log_json_lines_to_stdout() { log::add_sink(std::make_shared<JsonLogSink>(stdout, false)); }

}  // namespace tarnwick::testing
