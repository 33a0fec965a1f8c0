/*
 * Resolves `_tarnwickCallPal` command words to PalCommand values by their position in one table,
 * and back again. It also registers the script function with the host function it is given, or
 * with the PAL bridge's when that is null. call_pal_unavailable checks its arguments as the real
 * entry does, but its promise always rejects.
 */
#include "runtime/src/procedure/javascript/qev/functions/call_pal.hpp"

#include <array>
#include <string>

#include "runtime/src/procedure/javascript/host_call.hpp"
#include "runtime/src/procedure/javascript/host_function.hpp"
#include "runtime/src/procedure/javascript/qev/functions/functions.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/call_pal_host_function.hpp"
#include "runtime/src/utils/text_cut.hpp"

namespace tarnwick::procedure::javascript::functions {
namespace {
// Each word's index is cast straight to the PalCommand enumerator, so the order here must follow
// the enum's order; a word out of place would name another command.
constexpr std::array<std::string_view, kPalCommandCount> kWords = {
    "Curl", "TcpPing", "Request", "ResolveDns", "ReverseDns", "ApScan", "IcmpTraceroute", "IcmpPing",
    "GetDHCPLeaseInfo", "CheckWifiAssociation", "SslGetCertInfo", "GetRoamEvents", "PreserveRoamEvents",
    "GetPcap", "GetWifiContext", "GetNetworkContext", "GetSystemActivity", "GetSystemInformation",
    "PathObservation", "GetNetworkInterface", "Iperf3",
};
}  // namespace

TarnwickResult<PalCommand> pal_command_from_name(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return static_cast<PalCommand>(i);
  }
  // Only kWordBytesEchoed bytes of an unknown word are repeated in the error.
  return std::unexpected(TarnwickError::specific_script_interpreter_error(
      "PAL command called that isn't handled by runtime: " + utils::cut_text(word, utils::kWordBytesEchoed)));
}

// The command is used as an index without a check, so it must be one of the enum's values.
std::string_view pal_command_name(PalCommand command) { return kWords[static_cast<std::size_t>(command)]; }

JSValue call_pal_unavailable(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (!host_fn::check_argc(ctx, argc, 2)) return JS_EXCEPTION;
  auto command = host_fn::to_word(ctx, argv[0]);
  if (!command) return JS_EXCEPTION;
  // JS_IsArray gives -1 when the check itself throws, so only 1 passes; anything else is reported
  // by its kind against "array".
  if (JS_IsArray(ctx, argv[1]) != 1) return host_fn::throw_conversion(ctx, host_fn::kind_name(ctx, argv[1]), "array");
  // Bad arguments throw at once. A well-formed call, even with an unknown word, always gets a
  // promise that rejects.
  return begin_host_call(ctx, [word = std::move(*command)](HostCallCompletion done) {
    auto known = pal_command_from_name(word);
    done.reject(host_fn::into_script_error_text(
        known ? TarnwickError::specific_script_interpreter_error("The PAL bridge is not available") : known.error()));
  });
}

TarnwickResult<void> register_call_pal(JSContext* ctx, JSCFunction* call_pal) {
  // The length 2 matches the two arguments both entries read.
  return host_fn::define_global_function(ctx, "_tarnwickCallPal", call_pal ? call_pal : qev::functions::pal::call_pal_host_function, 2, true);
}

}  // namespace tarnwick::procedure::javascript::functions
