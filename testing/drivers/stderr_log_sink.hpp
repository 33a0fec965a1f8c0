// Writes every log event to stderr as "LEVEL target: message field=value ...", so that a test can
// see what a call logged without mixing it into the driver's verdict on stdout.
#pragma once

#include <iostream>
#include <memory>

#include "runtime/src/utils/log.hpp"

namespace tarnwick::testing {

class StderrLogSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& e) override {
    std::cerr << log::level_name(e.level) << ' ' << e.target << ": " << e.message;
    for (const auto& f : e.fields) std::cerr << ' ' << f.name << '=' << f.value;
    std::cerr << '\n';
  }
};

inline void log_to_stderr() { log::add_sink(std::make_shared<StderrLogSink>()); }

}  // namespace tarnwick::testing
