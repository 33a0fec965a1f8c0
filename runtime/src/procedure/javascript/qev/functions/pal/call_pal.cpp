/*
 * Carries a `_tarnwickCallPal` call from converted arguments to its answer. The name is first
 * resolved to a PalCommand, and then start_pal_request either ends the call at once or yields a
 * request that start_pal_call sends out. The result is weighed against the run's reply bound and
 * written as JSON text. script_error_message formats a runtime error for a script.
 */
#include "runtime/src/procedure/javascript/qev/functions/pal/call_pal.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

void call_pal_dispatch(const PalBridge& bridge, PalCommand command,
                       std::span<const std::uint8_t> request,
                       std::chrono::system_clock::time_point deadline, PalDispatchDone done) {
  // A PalCommandResult here means decoding or a gate ended the call before anything was sent.
  auto started = start_pal_request(command, request, *bridge.run_context);
  if (auto* ended = std::get_if<PalCommandResult>(&started)) {
    done(std::move(*ended));
    return;
  }
  start_pal_call(bridge.target, std::get<PalOutgoingRequest>(std::move(started)), deadline,
                 std::move(done), bridge.run_calls);
}

void call_pal_host_call(const PalBridge& bridge, std::string command, std::vector<std::uint8_t> request,
                        std::chrono::system_clock::time_point deadline, PalHostCallDone done) {
  auto found = pal_command_from_name(command);
  if (!found) {
    // An unknown name completes with the error, and no share of the reply bound is taken.
    done(std::unexpected(std::move(found.error())));
    return;
  }
  call_pal_dispatch(bridge, *found, request, deadline,
                    [done = std::move(done), run_calls = bridge.run_calls](PalCommandResult result) {
                      // The text is weighed against the bound before it is written.
                      std::optional<javascript::ByteShare> held;
                      // Without run_calls no reply bound applies, so held stays empty.
                      if (run_calls) {
                        // The size bound is weighed before the text is written. If the share is
                        // refused, the result becomes reply_bound_result(), so the caller still
                        // gets text, but with no share held.
                        held = run_calls->replies->take(result.json_size_bound());
                        if (!held) result = reply_bound_result();
                      }
                      // The share travels with the text, so it is released only when the text is.
                      done(PalResultText{result.to_json(), std::move(held)});
                    });
}

std::string script_error_message(const TarnwickError& error) {
  std::string out = "Error converting from 'TarnwickError' into js 'Error'";
  const std::string text = error.message();
  // An error with no message gives the prefix alone, without ": ".
  if (!text.empty()) out += ": " + text;
  return out;
}

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
