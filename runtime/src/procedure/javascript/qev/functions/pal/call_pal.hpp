// The host side of one `_tarnwickCallPal` call once its arguments are converted: the command is
// looked up, the request decoded and the Pal call made; the call completes with the JSON text of
// the PalCommandResult, or with the runtime error of a name that is no command (the script's
// promise then rejects).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "runtime/src/procedure/javascript/qev/functions/pal/pal_call.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/run_context_source.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

// What every call of one script run shares: where calls go and the run in progress.
struct PalBridge {
  PalCallTarget target;
  std::shared_ptr<const RunContextSource> run_context;
};

using PalDispatchDone = std::function<void(PalCommandResult)>;
using PalHostCallDone = std::function<void(TarnwickResult<std::string>)>;

// Decodes the request and, unless that or a gate ends the call, makes the Pal call. `done` is
// called exactly once: at once for a call that ends before sending, else on a gRPC thread.
// `request` is read before this returns.
void call_pal_dispatch(const PalBridge& bridge, PalCommand command,
                       std::span<const std::uint8_t> request,
                       std::chrono::system_clock::time_point deadline, PalDispatchDone done);

void call_pal_host_call(const PalBridge& bridge, std::string command, std::vector<std::uint8_t> request,
                        std::chrono::system_clock::time_point deadline, PalHostCallDone done);

// The message of the TypeError a runtime error becomes in a script:
// "Error converting from 'TarnwickError' into js 'Error': <display text>".
std::string script_error_message(const TarnwickError& error);

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
