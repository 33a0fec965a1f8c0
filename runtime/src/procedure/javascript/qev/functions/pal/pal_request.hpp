// The start of a call: the script's request bytes decoded into the command's request message,
// with the two commands that have a step of their own (PreserveRoamEvents logs what it is asked
// to keep; PathObservation runs only when the device configuration switches it on).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "runtime/src/procedure/javascript/qev/functions/pal/pal_command.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/pal_command_result.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/run_context_source.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

inline constexpr std::string_view log_target = "tarnwick::procedure::javascript::qev::functions::pal";

// What goes on the wire: the decoded request encoded again, so only the fields the message
// defines reach the server.
struct PalOutgoingRequest {
  PalCommand command;
  std::string body;
};

// Either the request to send or the failure that ends the call before anything is sent.
using PalRequestStart = std::variant<PalOutgoingRequest, PalCommandResult>;

PalRequestStart start_pal_request(PalCommand command, std::span<const std::uint8_t> request,
                                  const RunContextSource& run_context);

// Whether the configuration lets scripts run PathObservation.
bool path_observation_enabled(const tarnwick::DeviceConfig& config);

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
