// A procedure script to run, with the test it receives and the service it measures.
#pragma once

#include <optional>
#include <string>

#include "runtime/src/models/service_config/service_config.hpp"
#include "runtime/src/models/service_config/test.hpp"
#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick {

struct Procedure {
  std::string script_id;
  std::string script_version;  // a text, never converted from a number
  std::optional<Test> arguments;
  std::optional<std::string> service;
  std::string service_title;
  std::string service_category;  // free text, not the ServiceCategory enumeration
  std::string target;
  std::optional<ServiceConfig> service_config;

  static json::Result<Procedure> read(json::Deserializer& d);
  bool operator==(const Procedure&) const = default;
};

std::string debug_text(const Procedure& v);

}  // namespace tarnwick
