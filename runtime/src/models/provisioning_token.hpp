// The provisioning token: a Fernet token whose plaintext tells a new device its customer, its
// registration token and its device gateway. One build accepts tokens of either backend by trying
// the production key, then the staging key; both keys are deployment settings, never literals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/src/models/fernet.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick::models {

struct ProvisioningPayload {
  std::string customer_uid;
  std::string provision_token;  // a registration credential: never logged
  std::string sensor_gateway_url;
  std::optional<std::string> dashgroup_uid;
  std::optional<std::string> hierarchy_node_uid;

  bool operator==(const ProvisioningPayload&) const = default;

  // Decrypts and reads the token with one key.
  static TarnwickResult<ProvisioningPayload> from_token(std::string_view token, std::string_view key,
                                                        const fernet::Clock& clock = fernet::system_clock_seconds);
};

json::Result<ProvisioningPayload> read_provisioning_payload(json::Deserializer& d);
json::Result<ProvisioningPayload> provisioning_payload_from_str(std::string_view text);

// Tries the production key, then the staging key; only the staging attempt's error is returned.
TarnwickResult<ProvisioningPayload> decrypt_provisioning_token(std::string_view token, std::string_view production_key,
                                                               std::string_view staging_key,
                                                               const fernet::Clock& clock = fernet::system_clock_seconds);

}  // namespace tarnwick::models
