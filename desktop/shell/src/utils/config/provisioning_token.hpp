// The provisioning token the user types into the window, as the front end hands it over with its
// "updated-token" event.
#pragma once

#include <string>
#include <string_view>

#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick_desktop {

struct ProvisionTokenPayload {
  std::string token;  // a secret: never log, render or quote it

  // Reads {"token": "..."} or ["..."]; the token itself is not checked here. Error texts never
  // carry the payload's text, so they may be logged as they are.
  static tarnwick::json::Result<ProvisionTokenPayload> read(tarnwick::json::Deserializer& d);
  static tarnwick::json::Result<ProvisionTokenPayload> from_json(std::string_view text);

  bool operator==(const ProvisionTokenPayload&) const = default;
};

}  // namespace tarnwick_desktop
