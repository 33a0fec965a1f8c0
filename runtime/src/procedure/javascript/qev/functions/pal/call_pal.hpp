// The host side of one `_tarnwickCallPal` call once its arguments are converted: the command is
// looked up, the request decoded and the Pal call made; the call completes with the JSON text of
// the PalCommandResult, or with the runtime error of a name that is no command (the script's
// promise then rejects).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "runtime/src/procedure/javascript/qev/functions/pal/pal_call.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/run_context_source.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

// What every call of one script run shares: where calls go, the run in progress and, for a
// script's calls, what the run's calls share (its reply bound and its registry of calls in flight).
struct PalBridge {
  PalCallTarget target;
  std::shared_ptr<const RunContextSource> run_context;
  std::shared_ptr<javascript::RunCalls> run_calls;
};

// The JSON text of a call's result, with its share of the run's reply bound.
struct PalResultText {
  std::string json;
  std::optional<javascript::ByteShare> held;
};

using PalDispatchDone = std::function<void(PalCommandResult)>;
using PalHostCallDone = std::function<void(TarnwickResult<PalResultText>)>;

// Decodes the request and, unless that or a gate ends the call, makes the Pal call. `done` is
// called exactly once: at once for a call that ends before sending, else on a gRPC thread.
// `request` is read before this returns.
void call_pal_dispatch(const PalBridge& bridge, PalCommand command,
                       std::span<const std::uint8_t> request,
                       std::chrono::system_clock::time_point deadline, PalDispatchDone done);

// A result whose text would pass the run's reply bound is settled as `reply_bound_result()`.
void call_pal_host_call(const PalBridge& bridge, std::string command, std::vector<std::uint8_t> request,
                        std::chrono::system_clock::time_point deadline, PalHostCallDone done);

// The message of the TypeError a runtime error becomes in a script:
// "Error converting from 'TarnwickError' into js 'Error': <display text>".
std::string script_error_message(const TarnwickError& error);

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
