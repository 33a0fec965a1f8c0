// How to test one wired network.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/src/models/config/test_config.hpp"
#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick {

struct DeviceConfigEthernetDetails {
  std::optional<std::string> alias;
  std::optional<bool> external_connectivity;
  std::optional<std::string> secrets;  // carried as received, never shown in logs
  std::optional<std::string> security;

  static json::Result<DeviceConfigEthernetDetails> read(json::Deserializer& d);
  bool operator==(const DeviceConfigEthernetDetails&) const = default;
};

struct DeviceConfigEthernet {
  std::optional<std::string> alias;  // independent of the details' alias and of the entry's key
  DeviceConfigEthernetDetails ethernet;
  std::vector<TestConfigBase> tests;

  static json::Result<DeviceConfigEthernet> read(json::Deserializer& d);
  bool operator==(const DeviceConfigEthernet&) const = default;
};

std::string debug_text(const DeviceConfigEthernetDetails& v);
std::string debug_text(const DeviceConfigEthernet& v);

}  // namespace tarnwick
