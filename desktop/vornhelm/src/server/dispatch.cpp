/*
 * Turns one request text into one reply text. The size is checked, the request is parsed and
 * handed to handlers::dispatch, the response size is checked, and the result is wrapped in an
 * envelope. Every failure on that path comes back as a VornhelmError, and handle_request turns it
 * into a bare error result.
 */
#include "desktop/vornhelm/src/server/dispatch.hpp"

#include <fmt/format.h>

#include "runtime/src/utils/log.hpp"

namespace vornhelm::server {

using namespace vornhelm::models;

namespace {

constexpr std::string_view kTarget = "vornhelm::server::common";

VornhelmResult<std::string> reply_for(const handlers::Services& services, std::string_view text,
                                      handlers::AfterReply& after_reply) {
  // Checked before parsing, so a 256001-byte request is never parsed.
  if (text.size() > kMaxRequestSize)
    return std::unexpected(VornhelmError::operational(
        fmt::format("Request size {} exceeds maximum request size {}", text.size(), kMaxRequestSize)));
  auto request = read_request(text);
  if (!request) return std::unexpected(VornhelmError::unexpected("Could not deserialise request: " + request.error().to_string()));
  // Name and kind are taken before the request is moved into dispatch.
  const std::string_view name = command_name(*request);
  const bool is_capture_query = std::holds_alternative<QueryPacketCapture>(*request);
  tarnwick::log::trace(kTarget, fmt::format("Handling request: {}", name));
  auto response = handlers::dispatch(services, std::move(*request), after_reply);
  if (!response) return std::unexpected(std::move(response.error()));
  // Packet-capture queries are exempt from the response size limit; every other response above
  // 256000 bytes becomes an operational error.
  if (!is_capture_query && response->json_string.size() > kMaxResponseSize)
    return std::unexpected(VornhelmError::operational(fmt::format("Response size {} exceeds maximum response size {}",
                                                                  response->json_string.size(), kMaxResponseSize)));
  return write_envelope(*response);
}

}  // namespace

std::string handle_request(const handlers::Services& services, std::string_view text, handlers::AfterReply& after_reply) {
  auto reply = reply_for(services, text, after_reply);
  if (reply) return std::move(*reply);
  // Every failure from reply_for is re-wrapped as an UnexpectedError carrying the original error's
  // display text, including size and parse failures.
  return write_operation_result<Nothing>(
      std::unexpected(VornhelmError::unexpected("Failed to serialize response: " + reply.error().display())), write_nothing);
}

}  // namespace vornhelm::server
