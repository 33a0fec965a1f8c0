// `_tarnwickCallPal(command, request)`: the script's way to the platform layer. Wrong arguments
// throw at once; otherwise the script gets a promise that resolves with the JSON text of the
// call's PalCommandResult, or rejects with a TypeError when the name is no command.
#pragma once

#include <quickjs.h>

#include <chrono>

#include "runtime/src/procedure/javascript/qev/functions/pal/run_context_source.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

// The gRPC deadline of a call is this much before the run's outer deadline, so that a stalled
// call resolves with its own deadline status before the run rejects whatever is still pending. A
// second, not less: on a loaded machine the status can take some hundred milliseconds to reach
// the interpreter, and arriving after the backstop it would reach the script as a rejection.
inline constexpr std::chrono::milliseconds call_deadline_lead{1000};

JSValue call_pal_host_function(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv);

// The run context of the script host (InterpreterRunContext), as the bridge reads it.
class InterpreterRunContextSource final : public RunContextSource {
 public:
  TarnwickResult<DeviceConfig> device_config() const override;
};

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
