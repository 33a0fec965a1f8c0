// The members the runtime adds to every emitted test result, issue and path observation.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "runtime/src/models/json_value.hpp"
#include "runtime/src/models/uuid.hpp"

namespace tarnwick::models {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// "%Y-%m-%d %H:%M:%S.%6f" in UTC: six fraction digits, further digits dropped, no zone.
std::string serialize_timestamp(Timestamp when);

struct EntityCommonData {
  Uuid uid;
  Uuid client;
  Uuid device_uid;
  bool succeeded = false;
  bool completed = false;
  std::optional<std::string> service;
  std::string target;
  std::string code_revision;
  Timestamp timestamp{};

  // An object with all nine members; an absent service is null. Building it cannot fail.
  JsonValue to_value() const;
};

struct PathObservationData {
  Timestamp timestamp{};
  Uuid customer_uid;
  std::string network_uid;
  std::string global_config_metadata;
  Uuid sensor_uid;
  std::string interface_name;
  std::string interface_type;
  std::optional<std::string> service_uid;
  std::string target_host;
  std::optional<Uuid> test_cycle_uid;
  std::optional<std::string> operator_name;  // JSON "operator"
  std::optional<std::string> operator_network_key;

  // An object with all twelve members; absent optionals are null. Building it cannot fail.
  JsonValue to_value() const;
};

}  // namespace tarnwick::models
