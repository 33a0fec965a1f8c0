// Registers an SSID the configuration does not know: a signed POST of {"hidden":false,"ssid":..}
// to "/device/<uid>/ssids". 201 gives the backend's record, 304 the posted SSID as it stands.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick::utils::api {

struct AutoConfiguredSsid {
  std::string ssid;
  std::optional<std::string> uid;
  bool hidden = false;

  static json::Result<AutoConfiguredSsid> read(json::Deserializer& d);
  // {"ssid":..,"uid":..|null,"hidden":..}
  std::string to_json() const;
  bool operator==(const AutoConfiguredSsid&) const = default;
};

asio::awaitable<TarnwickResult<AutoConfiguredSsid>> post_ssid(std::string ssid);

}  // namespace tarnwick::utils::api
