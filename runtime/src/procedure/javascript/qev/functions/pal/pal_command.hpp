// The PAL commands a procedure script may call through `_tarnwickCallPal`.
//
// The table is closed on purpose: a script reaches exactly these Pal methods and no other, so a
// downloaded script cannot start or stop packet captures or switch AP scanning on its own.
#pragma once

#include <google/protobuf/message.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/src/models/tarnwick_error.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

enum class PalCommand : std::uint8_t {
  Curl,
  TcpPing,
  Request,
  ResolveDns,
  ReverseDns,
  ApScan,
  IcmpTraceroute,
  IcmpPing,
  GetDHCPLeaseInfo,
  CheckWifiAssociation,
  SslGetCertInfo,
  GetRoamEvents,
  PreserveRoamEvents,
  GetPcap,
  GetWifiContext,
  GetNetworkContext,
  GetSystemActivity,
  GetSystemInformation,
  PathObservation,
  GetNetworkInterface,
  Iperf3,
};
inline constexpr std::size_t pal_command_count = 21;

struct PalCommandInfo {
  PalCommand command;
  std::string_view name;    // what the script passes
  std::string_view method;  // the Pal method called; differs from the name only for GetPcap
  // Prototypes of the request the script's bytes decode into (Empty for the commands without a
  // request of their own) and of the reply the server answers with.
  const google::protobuf::Message& request;
  const google::protobuf::Message& reply;
};

// Every command, in value order.
const std::array<PalCommandInfo, pal_command_count>& pal_commands();
const PalCommandInfo& pal_command_info(PalCommand command);

// "/tarnwick.Pal/<method>"
std::string pal_method_path(PalCommand command);

// The command whose name equals `name` exactly (case included, nothing trimmed, no aliases).
TarnwickResult<PalCommand> pal_command_from_name(std::string_view name);

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
