// Writes every log event to stderr as one JSON object a line: {"level", "target", "message",
// "fields"}, every level included, so that a test can parse what a driver logged.
#pragma once

#include <iostream>
#include <memory>
#include <mutex>

#include "runtime/src/utils/json_value.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::testing {

class JsonLogSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& e) override {
    json::Value fields = json::Value::object();
    for (const auto& f : e.fields) fields[f.name] = f.value;
    json::Value line = {{"level", std::string(log::level_name(e.level))},
                        {"target", e.target},
                        {"message", e.message},
                        {"fields", fields}};
    std::lock_guard lock(mutex_);
    std::cerr << json::to_text(line) << '\n';
  }

 private:
  std::mutex mutex_;
};

inline void log_json_to_stderr() { log::add_sink(std::make_shared<JsonLogSink>()); }

}  // namespace tarnwick::testing
