// What a public IP-information service says about the address the agent is seen from.
#pragma once

#include <string>
#include <string_view>

#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick_desktop {

struct IspInfoResponse {
  std::string ip;   // as the service wrote it, not parsed as an address
  std::string org;  // the network's owner

  // The service's other members are skipped.
  static tarnwick::json::Result<IspInfoResponse> read(tarnwick::json::Deserializer& d);
  static tarnwick::json::Result<IspInfoResponse> from_json(std::string_view body);

  bool operator==(const IspInfoResponse&) const = default;
};

}  // namespace tarnwick_desktop
