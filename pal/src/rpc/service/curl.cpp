// The `Curl` method: the layered HTTP timing probe under the caller's time limit.
#include "pal/src/curl/layered_impl.hpp"
#include "pal/src/http/credentials.hpp"
#include "pal/src/rpc/service/cancellable.hpp"
#include "pal/src/rpc/service/pal_service.hpp"
#include "pal/src/url/url.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::rpc::service {

asio::awaitable<Response<tarnwick::CurlResponse>> PalService::curl(Request<tarnwick::CurlRequest> request) const {
  tarnwick::CurlRequest shown = request.message;
  for (auto& header : *shown.mutable_headers()) header.set_value(http::shown_value(header.key(), header.value()));
  shown.set_url(url::strip_credentials(shown.url()));
  tarnwick::log::trace("pal::rpc::service", "Received Curl request: " + request_debug_text(request.metadata, shown));
  tarnwick::log::trace("pal::rpc::service", "Executing curl_async request to: " + shown.url());
  // A `max_time` of 0 is no limit, as the command text it returns says.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (request.message.max_time() > 0) {
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.message.max_time());
  }
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto work = [message = std::move(request.message), deadline](const std::atomic<bool>& stop) {
    return curl::curl_async(message, http::process_environment(), curl::ProbeLimits{deadline, &stop});
  };
  auto outcome = co_await run_cancellable(blocking(), std::move(work));
  if (!outcome) co_return std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, "Curl cancelled"));
  if (!*outcome) co_return std::unexpected(status_from_error_text(outcome->error()));
  co_return std::move(**outcome);
}

}  // namespace pal::rpc::service
