// IcmpTraceroute: the method exists for callers that still ask; path tracing goes through
// PathObservation, so this answers an empty hop list and sends no probe.
#include "pal/src/rpc/service/pal_service.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::rpc::service {

asio::awaitable<Response<tarnwick::IcmpTracerouteResponse>> PalService::icmp_traceroute(
    Request<tarnwick::IcmpTracerouteRequest> request) const {
  if (tarnwick::log::enabled(tarnwick::log::Level::Trace, "pal::rpc::service")) {
    tarnwick::log::trace("pal::rpc::service",
                         "Received ICMP Tracertoue request: " + request_debug_text(request));
  }
  co_return tarnwick::IcmpTracerouteResponse();
}

}  // namespace pal::rpc::service
