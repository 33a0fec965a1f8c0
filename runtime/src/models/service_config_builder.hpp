// Typed service configurations built from the backend's flat test configurations, and the JSON
// texts in which procedure scripts receive a service configuration and a test.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "runtime/src/models/config/test_config.hpp"
#include "runtime/src/models/service_config/service_config.hpp"
#include "runtime/src/models/service_config/test.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick::models {

// One test; an unsupported kind is TestImplementationMissing, a missing detail TestDetailsMissing.
TarnwickResult<Test> test_from_test_config(const TestConfigBase& config);

// One service from its tests: the first test gives host, category, path analysis and pacing; a test
// that does not convert is logged and left out.
TarnwickResult<ServiceConfig> service_config_from_test_configs(std::span<const TestConfigBase* const> tests);
TarnwickResult<ServiceConfig> service_config_from_test_configs(const std::vector<TestConfigBase>& tests);

// {"type": <variant name>, "content": {...}}, every parameter present, absent ones null.
void serialize(const Test& test, json::Writer& w);
// {"common": {...}, "tests_for_service": [...]}; the pacing is not written.
void serialize(const ServiceConfig& config, json::Writer& w);
std::string to_json_text(const Test& test);
std::string to_json_text(const ServiceConfig& config);

}  // namespace tarnwick::models
