// The request of the privileged pipe: ten commands, each with a payload record of its name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/src/utils/json_reader.hpp"
#include "vantrel/lib/src/vantrel_types.hpp"

namespace vornhelm::models {

struct StoreSecret {
  std::string stronghold_path;
  std::string key;
  std::string value;
  bool operator==(const StoreSecret&) const = default;
};
struct GetSecret {
  std::string stronghold_path;
  std::string key;
  bool operator==(const GetSecret&) const = default;
};
struct DestroyStronghold {
  std::string stronghold_path;
  bool operator==(const DestroyStronghold&) const = default;
};
struct ReadMdmProvisioningToken {
  bool operator==(const ReadMdmProvisioningToken&) const = default;
};
struct ClearMdmProvisioningToken {
  bool operator==(const ClearMdmProvisioningToken&) const = default;
};
struct GetPreferences {
  bool operator==(const GetPreferences&) const = default;
};
struct StartPacketCapture {
  std::string interface_name;
  bool operator==(const StartPacketCapture&) const = default;
};
struct QueryPacketCapture {
  std::string interface_name;
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  bool operator==(const QueryPacketCapture&) const = default;
};
struct StopPacketCapture {
  std::string interface_name;
  bool operator==(const StopPacketCapture&) const = default;
};
struct TakeVantrel {
  vantrel::IpAddress target_ip;
  vantrel::VantrelProtocol protocol = vantrel::VantrelProtocol::Icmp;
  std::optional<std::uint16_t> sport;
  std::optional<std::uint16_t> dport;
  vantrel::VantrelConfig config;
  bool operator==(const TakeVantrel&) const = default;
};

using VornhelmRequest =
    std::variant<StoreSecret, GetSecret, DestroyStronghold, ReadMdmProvisioningToken, ClearMdmProvisioningToken,
                 GetPreferences, StartPacketCapture, QueryPacketCapture, StopPacketCapture, TakeVantrel>;

// The variant's name: "StoreSecret", …, "TakeVantrel". Log events name a request by it alone.
std::string_view command_name(const VornhelmRequest& request);

// Compact JSON, members in declaration order, absent optionals as null: {"GetPreferences":null}.
std::string serialize_request(const VornhelmRequest& request);

// Reads one whole request text; only whitespace may follow it.
tarnwick::json::Result<VornhelmRequest> read_request(std::string_view text);

// Wipes the secret a request carries (StoreSecret's value) before the request goes.
void wipe_secret(VornhelmRequest& request);

// `StartPacketCapture(StartPacketCapture { interface_name: "eth0" })`. Never used for requests that
// carry a secret.
std::string request_debug_text(const VornhelmRequest& request);

}  // namespace vornhelm::models
