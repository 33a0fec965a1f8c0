// The generic call behind the typed calls: encode, apply the size limits, exchange, log what came
// back, decode the operation result with the value reader of the operation.
#pragma once

#include <fmt/format.h>

#include "desktop/vornhelm/src/client/client_settings.hpp"
#include "desktop/vornhelm/src/client/exchange.hpp"
#include "desktop/vornhelm/src/models/request.hpp"
#include "desktop/vornhelm/src/models/response.hpp"
#include "runtime/src/utils/wipe.hpp"

namespace vornhelm::client {

// The request text checked and exchanged; the envelope's json_string, or the failure.
models::VornhelmResult<std::string> exchange_request(const ClientSettings& settings,
                                                     const models::VornhelmRequest& request);

template <class T, class ReadValue>
models::VornhelmResult<T> send_request(const ClientSettings& settings, const models::VornhelmRequest& request,
                                       ReadValue&& read_value) {
  auto json_string = exchange_request(settings, request);
  if (!json_string) return std::unexpected(std::move(json_string.error()));
  // Only the decoded value is the caller's; the text it came from is wiped.
  const tarnwick::SecretBuffer reply{std::move(*json_string)};
  auto result = models::decode_reply_result<T>(reply.bytes, read_value);
  if (!result)
    return std::unexpected(models::VornhelmError::unexpected(
        "Unable to deserialize into the expected client response from the vornhelm communication result: " +
        result.error().to_string()));
  return std::move(*result);
}

}  // namespace vornhelm::client
