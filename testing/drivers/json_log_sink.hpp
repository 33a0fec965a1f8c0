// Writes every log event to stdout as one JSON line {"log": {"level", "target", "message",
// "fields"}}, every level included, for drivers whose output interleaves logs with verdicts.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::testing {

// One line to stdout, whole, under a lock shared by every writer of the driver.
inline void print_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class JsonLogSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& e) override {
    json::Writer w;
    w.begin_object().key("log").begin_object();
    w.key("level").string(log::level_name(e.level));
    w.key("target").string(e.target);
    w.key("message").string(e.message);
    w.key("fields").begin_object();
    for (const auto& f : e.fields) w.key(f.name).string(f.value);
    w.end_object().end_object().end_object();
    print_line(w.take());
  }
};

inline void log_json_to_stdout() { log::add_sink(std::make_shared<JsonLogSink>()); }

}  // namespace tarnwick::testing
