// The backend's flat description of one test of a service, with its limiters and path analysis.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick {

struct PathAnalysisConfig {
  std::optional<std::uint32_t> timeout;  // passed on uninterpreted

  static json::Result<PathAnalysisConfig> read(json::Deserializer& d);
  bool operator==(const PathAnalysisConfig&) const = default;
};

// How often a service is tested. JSON: {"type": "frequency", "value": 15}; any tag other than
// "frequency" and "period" is a limiter this agent does not know and reads as Unknown.
struct ConfigLimiter {
  struct Frequency {
    std::int64_t value = 0;  // minutes
    bool operator==(const Frequency&) const = default;
  };
  struct Period {
    double value = 0;  // minutes, fractions allowed
    bool operator==(const Period&) const = default;
  };
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };

  std::variant<Frequency, Period, Unknown> value;

  static json::Result<ConfigLimiter> read(json::Deserializer& d);
  bool operator==(const ConfigLimiter&) const = default;
};

struct TestConfigBase {
  std::string service_uid;                        // "service"
  std::string service_category;                   // free text
  std::optional<std::string> service_title;       // "service_test_title"
  std::optional<bool> validate_status_code;       // "error_on_status_code"
  std::string target;
  std::optional<std::string> host;
  std::optional<std::string> path;
  std::optional<std::uint16_t> port;
  std::optional<std::string> protocol;
  std::optional<std::string> direction;
  std::optional<std::uint16_t> port_start;
  std::optional<std::uint16_t> port_end;
  std::optional<std::uint32_t> window_size_kbyte;
  std::optional<std::uint32_t> test_time_seconds;
  std::optional<std::uint32_t> target_bandwidth;
  std::optional<std::uint8_t> parallel_streams;
  std::optional<std::uint64_t> size;  // kept uninterpreted
  std::string type;                   // the test kind word: "icmp_ping", "http_get", ...
  std::optional<PathAnalysisConfig> path_analysis;
  std::optional<bool> validate_ssl_certificate;
  std::optional<std::vector<ConfigLimiter>> limiters;

  static json::Result<TestConfigBase> read(json::Deserializer& d);
  bool operator==(const TestConfigBase&) const = default;
};

std::string debug_text(const PathAnalysisConfig& v);
std::string debug_text(const ConfigLimiter& v);
std::string debug_text(const TestConfigBase& v);

}  // namespace tarnwick
