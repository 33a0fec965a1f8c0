/*
 * Implements the script-facing `_tarnwickCallPal`. Arguments are converted first, and a refusal
 * returns with the TypeError already thrown. Otherwise a PalBridge is filled with the host's Pal
 * target and a fresh run-context source, and a start closure goes to begin_host_call together with
 * the request's byte share. When the host call starts, the closure sets a gRPC deadline ahead of
 * the run's remaining time, gives the bridge the run's call registry and runs call_pal_host_call.
 * The outcome then resolves the completion with the JSON text or rejects it with a TypeError.
 */
#include "runtime/src/procedure/javascript/qev/functions/pal/call_pal_host_function.hpp"

#include <memory>

#include "runtime/src/procedure/javascript/host_call.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/call_pal.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/call_pal_arguments.hpp"
#include "runtime/src/procedure/javascript/qev/interpreter.hpp"
#include "runtime/src/procedure/javascript/run_state.hpp"
#include "runtime/src/utils/text_cut.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

// Reads the interpreter's run context afresh on each call; a failure to get it is passed on as the
// error, otherwise the device config is moved out of the local result.
TarnwickResult<DeviceConfig> InterpreterRunContextSource::device_config() const {
  auto context = InterpreterRunContext::try_get();
  if (!context) return std::unexpected(std::move(context.error()));
  return std::move(context->device_config);
}

JSValue call_pal_host_function(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto args = take_call_pal_arguments(ctx, argc, argv);
  // JS_EXCEPTION is returned only after take_call_pal_arguments has thrown the TypeError into ctx,
  // so the engine finds an exception pending.
  if (!args) return JS_EXCEPTION;
  const auto& services = javascript::host_services(ctx);
  auto bridge = std::make_shared<PalBridge>();
  // With no Pal target in the host services, the bridge keeps the target it was constructed with.
  if (services.pal_target) bridge->target = *services.pal_target;
  bridge->run_context = std::make_shared<InterpreterRunContextSource>();
  auto start = [bridge, command = std::move(args->command),
                request = std::move(args->request)](HostCallCompletion done) mutable {
    // Example: with 5000 ms remaining the lead is 1000 ms and the deadline lands 4000 ms from now;
    // with 600 ms remaining the lead is clamped to 600 ms and the deadline is now.
    const auto lead = std::min<std::chrono::milliseconds>(call_deadline_lead, done.remaining());
    const auto deadline = std::chrono::system_clock::now() + done.remaining() - lead;
    // Set before the call starts, so that the call can join the run's registry of live calls.
    bridge->run_calls = done.run_calls();
    // Shared, so that the outcome callback can hold the completion by copying the pointer.
    auto completion = std::make_shared<HostCallCompletion>(std::move(done));
    call_pal_host_call(*bridge, std::move(command), std::move(request), deadline,
                       [completion](TarnwickResult<PalResultText> outcome) {
                         if (outcome) {
                           // A result that carries a share of the run's bound hands that share on
                           // with its text.
                           if (outcome->held) {
                             completion->resolve_text(std::move(outcome->json), std::move(*outcome->held));
                           } else {
                             completion->resolve_text(std::move(outcome->json));
                           }
                           return;
                         }
                         // The rejection is a TypeError, as for every runtime error a script sees;
                         // it waits for the job phase, so it keeps no more than a rejection may.
                         completion->resolve_with([message = utils::fit_text(script_error_message(outcome.error()),
                                                                             kMaxRejectionBytesKept)](JSContext* c) {
                           // The message goes through "%s", so a percent sign in it is printed
                           // rather than read as a format directive.
                           return JS_ThrowTypeError(c, "%s", message.c_str());
                         });
                       });
  };
  // The request's share of the run's bound goes to begin_host_call along with the start closure.
  return begin_host_call(ctx, std::move(start), std::move(args->held));
}

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
