// The identity of a provisioned device: its customer, its UID and the gateway through which it
// reaches the backend. The shell keeps it in the secret vault as four secrets; as JSON it exists only
// in the legacy program-state file and in the answer to the front end.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/uuid.hpp"

namespace tarnwick_desktop {

struct ProvisionedDevice {
  std::string customer_name;
  tarnwick::Uuid customer_uid;
  tarnwick::Uuid uid;
  std::string sensor_gateway_url;  // not checked as a URL

  static tarnwick::json::Result<ProvisionedDevice> read(tarnwick::json::Deserializer& d);
  static tarnwick::json::Result<ProvisionedDevice> from_json(std::string_view text);
  // Reads the whole stream: one record, then only whitespace up to the end.
  static tarnwick::json::Result<ProvisionedDevice> from_stream(std::istream& in);

  // The compact answer to the front end: the four keys in declaration order, UUIDs hyphenated in
  // lower case.
  std::string to_json() const;

  bool operator==(const ProvisionedDevice&) const = default;
};

// ProvisionedDevice { customer_name: "..", customer_uid: 67e55044-.., uid: .., sensor_gateway_url: ".." }
std::string debug_text(const ProvisionedDevice& device);

}  // namespace tarnwick_desktop
