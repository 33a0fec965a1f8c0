/*
 * Serializes a request, refuses it if it is too large, runs the exchange on its own thread with
 * the time-out for its kind, and logs the reply only as far as its kind allows. It then checks the
 * reply's size and hands back the envelope's json_string. The request text and the reply are kept
 * in SecretBuffers until the reply text is moved out to the caller.
 */
#include "desktop/vornhelm/src/client/send_request.hpp"

#include "desktop/vornhelm/src/client/client.hpp"

#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/wipe.hpp"

namespace vornhelm::client {

namespace {
constexpr std::string_view kSendTarget = "vornhelm::client::common";
}

models::VornhelmResult<std::string> exchange_request(const ClientSettings& settings,
                                                     const models::VornhelmRequest& request) {
  using models::VornhelmError;
  // The request text, its second reading and the reply may each hold a secret: all are wiped.
  const tarnwick::SecretBuffer text{models::serialize_request(request)};
  // Checked before any connection is opened, so an oversized request never reaches the service.
  if (text.bytes.size() > kMaxRequestSize)
    return std::unexpected(VornhelmError::operational(
        fmt::format("Request size {} exceeds maximum request size {}", text.bytes.size(), kMaxRequestSize)));
  const std::string_view name = models::command_name(request);
  const bool is_capture_query = std::holds_alternative<models::QueryPacketCapture>(request);
  // A capture query gets capture_query_timeout (300 s by default); every other command gets
  // exchange_timeout (60 s by default). The text is passed as a view, so no copy of it is made.
  auto response = run_on_own_thread(settings.socket_path, text.bytes, name,
                                    is_capture_query ? settings.capture_query_timeout : settings.exchange_timeout);
  // Failures from opening, writing, reading or decoding the envelope pass through unchanged.
  if (!response) return std::unexpected(std::move(response.error()));
  tarnwick::SecretBuffer json_string{std::move(response->json_string)};

  tarnwick::log::trace(kSendTarget, fmt::format("Logs for {}:\n{}", name, response->execution_logs));
  // Secrets and the provisioning token never reach the log; a capture archive only by its length.
  if (is_capture_query) {
    tarnwick::log::trace(kSendTarget, fmt::format("Response to {}: {} bytes", name, json_string.bytes.size()));
  } else if (!std::holds_alternative<models::GetSecret>(request) &&
             !std::holds_alternative<models::ReadMdmProvisioningToken>(request)) {
    tarnwick::log::trace(kSendTarget, fmt::format("Response to {}: {}", name, json_string.bytes));
  }

  // The request text is parsed again only to learn its kind for the response limit. A parse
  // failure only warns and lets the reply through unchecked.
  auto again = models::read_request(text.bytes);
  if (!again) {
    tarnwick::log::warn(kSendTarget, "Deserialization error during response size check: " + again.error().to_string());
  } else {
    const bool is_capture = std::holds_alternative<models::QueryPacketCapture>(*again);
    // This second reading may hold the secret too, so it is wiped as soon as its kind is known.
    models::wipe_secret(*again);
    // Capture archives are exempt from kMaxResponseSize. Any other reply over it is refused, even
    // though it has already been read in full.
    if (!is_capture && json_string.bytes.size() > kMaxResponseSize) {
      std::string message = fmt::format("Response size {} exceeds maximum response size {}", json_string.bytes.size(),
                                        kMaxResponseSize);
      tarnwick::log::warn(kSendTarget, message);
      return std::unexpected(VornhelmError::operational(std::move(message)));
    }
  }
  return std::move(json_string.bytes);
}

}  // namespace vornhelm::client
