// One monitored service as a procedure sees it: shared parameters, its tests and its pacing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/src/models/config/test_config.hpp"
#include "runtime/src/models/service_config/test.hpp"
#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick {

enum class ServiceCategory { Internal, External };

// "INTERNAL" / "EXTERNAL"
std::string_view wire_text(ServiceCategory c);
json::Result<ServiceCategory> read_service_category(json::Deserializer& d);

// Whole seconds and nanoseconds; the nanoseconds stay below one second once read.
// JSON: {"secs": 300, "nanos": 0} or [300, 0].
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static json::Result<Duration> read(json::Deserializer& d);
  bool operator==(const Duration&) const = default;
};

struct CommonParams {
  ServiceCategory service_category = ServiceCategory::Internal;
  std::string host;
  std::optional<PathAnalysisConfig> path_analysis;

  static json::Result<CommonParams> read(json::Deserializer& d);
  bool operator==(const CommonParams&) const = default;
};

struct ServiceConfig {
  CommonParams common;
  std::vector<Test> tests_for_service;
  std::optional<Duration> service_test_interval;
  std::optional<Duration> service_test_period;

  static json::Result<ServiceConfig> read(json::Deserializer& d);
  bool operator==(const ServiceConfig&) const = default;
};

std::string debug_text(ServiceCategory v);
std::string debug_text(const Duration& v);
std::string debug_text(const CommonParams& v);
std::string debug_text(const ServiceConfig& v);

}  // namespace tarnwick
