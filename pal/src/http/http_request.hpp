// The plain HTTP request probe: one request on a client of its own, answered with the body as
// text, the status, the headers and the final URL. Network and server trouble is a failure code
// in the reply; only a malformed request ends the call with a status.
#pragma once

#include "rpc/src/messages.hpp"

#include <grpcpp/support/status.h>

#include <atomic>
#include <expected>

namespace pal::http {

// Failure codes of the reply.
enum class RequestFailure : int {
  Other = 0,
  CertificateCheck = 1,
  TimedOut = 2,
  Connect = 3,
  Redirect = 4,
  Send = 6,
};

// A body kept in a reply is capped so the reply stays well under the RPC message limit.
inline constexpr std::size_t max_kept_body = 1 << 20;

// Blocking; returns early with the time-out failure once `stop` is raised.
std::expected<tarnwick::HttpResponse, grpc::Status> http_request(const tarnwick::HttpRequest& request,
                                                                 const std::atomic<bool>& stop);

}  // namespace pal::http
