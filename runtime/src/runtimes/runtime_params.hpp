// What the runtime launcher hands to the runtime's main loop.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "runtime/src/runtimes/qev/services.hpp"

namespace tarnwick::runtimes {

using qev::ProvisionedDevice;

// A provisioning token and the two keys it may be made with. All three are secrets: never logged.
struct ProvisioningToken {
  std::string token;
  std::string staging_key;
  std::string production_key;
};

// A stored device, or a token to provision a new one with.
using ProvisioningInput = std::variant<ProvisionedDevice, ProvisioningToken>;

struct RuntimeParams {
  std::string app_version;
  std::string commit_hash;
  std::uint64_t script_timeout_secs = 300;
  std::uint64_t config_wait_secs = 120;
  std::uint16_t rpc_port = 0;
  std::string rpc_token;  // the local gRPC server's bearer token: a secret
  ProvisioningInput provisioning;
};

}  // namespace tarnwick::runtimes
