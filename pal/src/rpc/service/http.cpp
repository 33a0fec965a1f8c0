// The `Request` method: one plain HTTP request, run off the event loop.
#include "pal/src/http/credentials.hpp"
#include "pal/src/http/http_request.hpp"
#include "pal/src/rpc/service/cancellable.hpp"
#include "pal/src/rpc/service/pal_service.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::rpc::service {

// Credential header values of a probe request are masked before the request is logged.
template <class M>
std::string masked_request_text(const Request<M>& request) {
  M copy = request.message;
  for (auto& header : *copy.mutable_headers()) header.set_value(http::shown_value(header.key(), header.value()));
  return request_debug_text(request.metadata, copy);
}

asio::awaitable<Response<tarnwick::HttpResponse>> PalService::request(Request<tarnwick::HttpRequest> request) const {
  tarnwick::log::trace("pal::rpc::service", "Received Http Request request: " + masked_request_text(request));
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto work = [message = std::move(request.message)](const std::atomic<bool>& stop) {
    return http::http_request(message, stop);
  };
  auto outcome = co_await run_cancellable(blocking(), std::move(work));
  if (!outcome) co_return std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, "Request cancelled"));
  co_return std::move(*outcome);
}

}  // namespace pal::rpc::service
