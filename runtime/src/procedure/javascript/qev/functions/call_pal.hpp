// The script's entry to the platform layer: the command words `_tarnwickCallPal` accepts.
#pragma once

#include <cstdint>
#include <string_view>

#include <quickjs.h>

#include "runtime/src/models/tarnwick_error.hpp"

namespace tarnwick::procedure::javascript::functions {

enum class PalCommand : std::uint8_t {
  Curl, TcpPing, Request, ResolveDns, ReverseDns, ApScan, IcmpTraceroute, IcmpPing, GetDHCPLeaseInfo,
  CheckWifiAssociation, SslGetCertInfo, GetRoamEvents, PreserveRoamEvents, GetPcap, GetWifiContext,
  GetNetworkContext, GetSystemActivity, GetSystemInformation, PathObservation, GetNetworkInterface, Iperf3,
};
inline constexpr int kPalCommandCount = 21;

// Exact, case-sensitive match of the whole word; otherwise SpecificScriptInterpreterError
// "PAL command called that isn't handled by runtime: <word>".
TarnwickResult<PalCommand> pal_command_from_name(std::string_view word);
std::string_view pal_command_name(PalCommand command);

// The entry used until the PAL bridge supplies its own: checks the arguments (a command string and
// an Array), returns a promise and rejects it: with the unknown-command error for a word not in the
// table, otherwise with "The PAL bridge is not available".
JSValue call_pal_unavailable(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);

}  // namespace tarnwick::procedure::javascript::functions
