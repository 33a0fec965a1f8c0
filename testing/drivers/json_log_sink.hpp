// Writes every log event, TRACE included, to stderr as one JSON object a line:
// {"level":"WARN","target":"tarnwick::...","message":"...","fields":{"name":"value",...}}
#pragma once

#include <iostream>
#include <memory>
#include <mutex>

#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::testing {

class JsonLogSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& e) override {
    json::Writer w;
    w.begin_object().key("level").string(log::level_name(e.level)).key("target").string(e.target);
    w.key("message").string(e.message).key("fields").begin_object();
    for (const auto& f : e.fields) w.key(f.name).string(f.value);
    w.end_object().end_object();
    std::lock_guard lock(mutex_);
    std::cerr << w.str() << '\n';
  }

 private:
  std::mutex mutex_;
};

inline void log_json_to_stderr() { log::add_sink(std::make_shared<JsonLogSink>()); }

}  // namespace tarnwick::testing
