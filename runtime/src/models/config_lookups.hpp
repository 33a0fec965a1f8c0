// Pure look-ups over the device configuration: feature switches for scripts and the pacing that a
// test configuration's limiters define.
#pragma once

#include <optional>
#include <string>

#include "runtime/src/models/config/global.hpp"
#include "runtime/src/models/config/test_config.hpp"
#include "runtime/src/models/service_config/service_config.hpp"
#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick::models {

// The five switches in declaration order, an absent one as null; what scripts get as
// _tarnwickFeatureFlags.
void serialize(const DeviceConfigGlobalFeatures& features, json::Writer& w);
std::string feature_flags_json(const DeviceConfigGlobalFeatures& features);

// The first Frequency limiter as |value| minutes in whole seconds. A magnitude that does not fit a
// duration means no limiter (logged at WARN), never a wrapped value.
std::optional<Duration> test_interval(const TestConfigBase& test);
// The first Period limiter as value x 60 seconds, rounded to the nearest nanosecond. Negative,
// non-finite or too large values mean no limiter (logged at WARN).
std::optional<Duration> test_period(const TestConfigBase& test);

}  // namespace tarnwick::models
