// Packet capture and path observation: thin handlers over the privileged service's client. Each
// privileged call blocks for one exchange, so it runs on the blocking pool.
#include <fmt/format.h>

#include "desktop/vornhelm/src/client/client.hpp"
#include "pal/src/rpc/service/pal_service.hpp"
#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::rpc::service {

asio::awaitable<Response<Empty>> PalService::start_pcap(Request<tarnwick::StartPcapRequest> request) const {
  // Named before it is awaited: GCC 12 may destroy a temporary inside a co_await expression twice.
  auto start = [name = request.message.interface_name()] {
    return vornhelm::client::Client().start_packet_capture({name});
  };
  auto result = co_await tarnwick::utils::run_blocking(blocking(), std::move(start));
  if (!result) {
    tarnwick::log::error(kTarget, "Error starting PCAP", {{"err", result.error().display()}});
    co_return std::unexpected(status_from_error_text(result.error().display()));
  }
  co_return Empty{};
}

asio::awaitable<Response<Empty>> PalService::end_pcap(Request<tarnwick::StopPcapRequest> request) const {
  auto stop = [name = request.message.interface_name()] {
    return vornhelm::client::Client().stop_packet_capture({name});
  };
  auto result = co_await tarnwick::utils::run_blocking(blocking(), std::move(stop));
  if (!result) {
    tarnwick::log::error(kTarget, "Error stopping PCAP", {{"err", result.error().display()}});
    co_return std::unexpected(status_from_error_text(result.error().display()));
  }
  co_return Empty{};
}

asio::awaitable<Response<tarnwick::PcapLogsResponse>> PalService::get_pcap_between(
    Request<tarnwick::GetPcapLogsRequest> request) const {
  tarnwick::log::trace(kTarget, "Received Get Pcap Between request: " + request_debug_text(request));
  tarnwick::PcapLogsResponse reply;
  if (!request.message.has_start() || !request.message.has_end()) co_return reply;
  // The seconds go to the service as they are: the service refuses what its capture cannot hold
  // instead of a silently wrapped window.
  vornhelm::models::QueryPacketCapture query{request.message.interface_name(), request.message.start().tv_sec(),
                                             request.message.end().tv_sec()};
  auto ask = [query = std::move(query)] { return vornhelm::client::Client().query_packet_capture(query); };
  auto result = co_await tarnwick::utils::run_blocking(blocking(), std::move(ask));
  if (!result) {
    tarnwick::log::error(kTarget, "Error querying PCAP", {{"error", result.error().display()}});
    co_return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, result.error().display()));
  }
  if (*result) reply.set_result(std::string((*result)->begin(), (*result)->end()));
  co_return reply;
}

asio::awaitable<Response<tarnwick::PathObservation::Response>> PalService::path_observation(
    Request<tarnwick::PathObservation::Request>) const {
  co_return std::unexpected(
      status_from_error_text(vornhelm::models::VornhelmError::operational("Path tracing is not built yet").display()));
}

}  // namespace pal::rpc::service
