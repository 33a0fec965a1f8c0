#include "runtime/src/procedure/javascript/qev/functions/pal/pal_request.hpp"

#include <fmt/format.h>

#include <memory>

#include "rpc/src/messages.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/text_cut.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

namespace {

std::string decode_error_debug(const tarnwick_rpc::DecodeError& error) {
  std::string out = "DecodeError { description: " + json::quote(error.description()) + ", stack: [";
  bool first = true;
  for (const auto& [message, field] : error.stack()) {
    if (!first) out += ", ";
    first = false;
    out += "(" + json::quote(message) + ", " + json::quote(field) + ")";
  }
  return out + "] }";
}

// The line a script's PreserveRoamEvents writes, within `kDataBytesEchoed`: the decoded request can
// be as large as a script's request, so each message shows as much as the roam-event store would
// keep of it and the list ends, with how many events were left out, before the bound.
std::string preserving_line(const std::expected<void, tarnwick_rpc::DecodeError>& decoded,
                            const google::protobuf::Message& request) {
  if (!decoded) return "Preserving Err(" + decode_error_debug(decoded.error()) + ")";
  // What the line holds besides the request's one field, its list of events.
  constexpr std::size_t kFrameBytes = sizeof("Preserving Ok(PreserveRequest { events:  })") - 1;
  constexpr std::size_t kMessageBytesShown = 1024;
  const tarnwick_rpc::DebugTextLimits limits{.text_bytes = kMessageBytesShown,
                                             .list_bytes = utils::kDataBytesEchoed - kFrameBytes};
  return "Preserving Ok(" + tarnwick_rpc::debug_text(request, limits) + ")";
}

}  // namespace

bool path_observation_enabled(const tarnwick::DeviceConfig& config) {
  const auto& features = config.global.features;
  return features.has_value() &&
         features->workstation_zeruz_dangerous_internal_only_windows_path_observation_testing
             .value_or(false);
}

PalRequestStart start_pal_request(PalCommand command, std::span<const std::uint8_t> request,
                                  const RunContextSource& run_context) {
  const PalCommandInfo& info = pal_command_info(command);
  std::unique_ptr<google::protobuf::Message> message(info.request.New());
  auto decoded = tarnwick_rpc::merge(*message, request);

  if (command == PalCommand::PreserveRoamEvents) {
    log::info(log_target, preserving_line(decoded, *message));
  }
  if (command == PalCommand::PathObservation) {
    // The gate answers before the bytes are judged, so a refused script learns only that.
    auto config = run_context.device_config();
    if (!config) {
      return pal_result_from_message(
          "Could not retrieve InterpreterRunContext for feature flag check on Windows");
    }
    if (!path_observation_enabled(*config)) {
      return pal_result_from_message(
          "PathObservation PAL command called without feature flag enabled on Windows");
    }
  }
  if (!decoded) return pal_result_from_decode_error(decoded.error());
  return PalOutgoingRequest{command, tarnwick_rpc::encode(*message)};
}

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
