// One conditional fetch of the device configuration: a signed GET of "/device/<uid>/config" with
// "X-Config-Version: 2", "X-Config-Hash" (the hash of the configuration held, when one is) and the
// query procedure_manifest_key=tovu. The configuration publisher calls it every 30 s.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/src/models/config/device_config.hpp"
#include "runtime/src/models/tarnwick_error.hpp"

namespace tarnwick::utils::api {

struct ConfigUpdated {
  std::string hash;  // the reply's X-Config-Hash
  DeviceConfig config;
};
struct ConfigNotModified {};   // 304
struct ConfigNoConfiguration {};  // 204, or 200 with an empty procedure manifest
using ConfigFetchResult = std::variant<ConfigUpdated, ConfigNotModified, ConfigNoConfiguration>;

// Development mode: the local procedure manifest that replaces the configuration's, or none.
using LocalManifest = std::function<std::optional<std::vector<ProcedureVersion>>()>;

asio::awaitable<TarnwickResult<ConfigFetchResult>> get_config(std::optional<std::string> config_hash,
                                                              LocalManifest local_manifest = {});

// The body text with the values of every member named "secrets", "params" or "data" masked, for
// log lines and error texts; a text that is no JSON document is described by its length and
// SHA-256 only.
std::string mask_config_credentials(std::string_view body);

}  // namespace tarnwick::utils::api
