/*
 * Holds the two process-wide cells, each behind its own mutex. update replaces the run context
 * whole and try_get copies it out. The declared result can be reset to the not-set failure,
 * overwritten by set_execution_result, or moved out by take_execution_result, which leaves the
 * not-set failure behind.
 */
#include "runtime/src/procedure/javascript/run_state.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace tarnwick::procedure::javascript {
namespace {

// Function-local statics are built on first call, so these cells need no initialization order
// relative to other globals.
std::mutex& context_mutex() {
  static std::mutex m;
  return m;
}
std::optional<InterpreterRunContext>& context_cell() {
  static std::optional<InterpreterRunContext> cell;
  return cell;
}

struct ResultCell {
  std::mutex mutex;
  // Until the first reset or set, a take reports this distinct message rather than the not-set
  // one.
  ExecutionResult value{ExecutionResult::Failure{"ExecutionResult was not initialized"}};
};
ResultCell& result_cell() {
  static ResultCell cell;
  return cell;
}

}  // namespace

TarnwickResult<void> InterpreterRunContext::update(tarnwick::models::Context context, Procedure procedure,
                                                   DeviceConfig device_config) {
  // The new context is built before the lock is taken, so the moves happen outside the critical
  // section.
  InterpreterRunContext next{std::move(device_config), std::move(context), std::move(procedure)};
  std::lock_guard lock(context_mutex());
  context_cell() = std::move(next);
  return {};
}

TarnwickResult<InterpreterRunContext> InterpreterRunContext::try_get() {
  std::lock_guard lock(context_mutex());
  if (!context_cell()) {
    return std::unexpected(TarnwickError::specific_script_interpreter_error("No Context set when procedure was run"));
  }
  // Returns a copy made under the lock, so a later update does not change what the caller holds.
  return *context_cell();
}

namespace procedure_result {

namespace {
constexpr const char* kResultNotSetText = "Result has not been set by the script.";
}  // namespace

void reset_execution_result() {
  set_execution_result(ExecutionResult{ExecutionResult::Failure{kResultNotSetText}});
}

ExecutionResult take_execution_result() {
  // Built before locking so its allocation happens outside the lock; std::exchange then returns
  // the old value and installs this one in a single locked step.
  ExecutionResult not_set{ExecutionResult::Failure{kResultNotSetText}};
  auto& cell = result_cell();
  std::lock_guard lock(cell.mutex);
  return std::exchange(cell.value, std::move(not_set));
}

void set_execution_result(ExecutionResult result) {
  auto& cell = result_cell();
  std::lock_guard lock(cell.mutex);
  cell.value = std::move(result);
}

}  // namespace procedure_result
}  // namespace tarnwick::procedure::javascript
