// The two process-wide cells that join the script being run with the runtime around it: the run
// context (device configuration, network context and procedure of the run in progress) and the
// result the script declares for itself. The runner runs one script at a time.
#pragma once

#include "runtime/src/models/config/device_config.hpp"
#include "runtime/src/models/config/procedure.hpp"
#include "runtime/src/models/run_context.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/procedure/models/procedure_result.hpp"

namespace tarnwick::procedure::javascript {

using ExecutionResult = procedure::models::ExecutionResult;

struct InterpreterRunContext {
  DeviceConfig device_config;
  tarnwick::models::Context context;
  Procedure procedure;

  // Replaces the stored context. Never fails with a std::mutex (no poisoning), but keeps the
  // result type so callers handle the failure the interface allows.
  static TarnwickResult<void> update(tarnwick::models::Context context, Procedure procedure, DeviceConfig device_config);
  // A deep copy of the stored context; "No Context set when procedure was run" before any update.
  static TarnwickResult<InterpreterRunContext> try_get();
};

namespace procedure_result {
// Failure "Result has not been set by the script.".
void reset_execution_result();
// The result the script set, moved out: the cell holds the not-set result again.
ExecutionResult take_execution_result();
void set_execution_result(ExecutionResult result);
}  // namespace procedure_result

}  // namespace tarnwick::procedure::javascript
