#include "runtime/src/procedure/javascript/qev/functions/pal/call_pal_host_function.hpp"

#include <memory>

#include "runtime/src/procedure/javascript/host_call.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/call_pal.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/call_pal_arguments.hpp"
#include "runtime/src/procedure/javascript/qev/interpreter.hpp"
#include "runtime/src/procedure/javascript/run_state.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

TarnwickResult<DeviceConfig> InterpreterRunContextSource::device_config() const {
  auto context = InterpreterRunContext::try_get();
  if (!context) return std::unexpected(std::move(context.error()));
  return std::move(context->device_config);
}

JSValue call_pal_host_function(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto args = take_call_pal_arguments(ctx, argc, argv);
  if (!args) return JS_EXCEPTION;
  const auto& services = javascript::host_services(ctx);
  auto bridge = std::make_shared<PalBridge>();
  if (services.pal_target) bridge->target = *services.pal_target;
  bridge->run_context = std::make_shared<InterpreterRunContextSource>();
  return begin_host_call(ctx, [bridge, args = std::move(*args)](HostCallCompletion done) mutable {
    const auto lead = std::min<std::chrono::milliseconds>(call_deadline_lead, done.remaining());
    const auto deadline = std::chrono::system_clock::now() + done.remaining() - lead;
    auto completion = std::make_shared<HostCallCompletion>(std::move(done));
    call_pal_host_call(*bridge, std::move(args.command), std::move(args.request), deadline,
                       [completion](TarnwickResult<std::string> outcome) {
                         if (outcome) {
                           completion->resolve_text(std::move(*outcome));
                           return;
                         }
                         // The rejection is a TypeError, as for every runtime error a script sees.
                         completion->resolve_with([message = script_error_message(outcome.error())](JSContext* c) {
                           return JS_ThrowTypeError(c, "%s", message.c_str());
                         });
                       });
  });
}

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
