// TcpPing and IcmpPing. Every failure travels inside the reply; the call itself always succeeds.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames
#include "pal/src/icmp/interface.hpp"
#include "pal/src/rpc/service/pal_service.hpp"
#include "pal/src/rpc/utils/icmp_response.hpp"
#include "pal/src/tcp_ping/ping.hpp"
#include "runtime/src/utils/log.hpp"


namespace pal::rpc::service {

namespace log = tarnwick::log;

asio::awaitable<Response<tarnwick::TcpPing::Response>> PalService::tcp_ping(Request<tarnwick::TcpPing::Request> request) const {
  log::trace(tcp_ping::kLogTarget, "Received TCP Ping request: " + request_debug_text(request));
  co_return co_await tcp_ping::ping(request.message);
}

asio::awaitable<Response<tarnwick::IcmpPing::Response>> PalService::icmp_ping(Request<tarnwick::IcmpPing::Request> request) const {
  log::trace("pal::rpc::service", "Received ICMP Ping request: " + request_debug_text(request));
  tarnwick::IcmpPing::Response reply;
  reply.set_target(request.message.target());
  const auto outcome = co_await icmp::interface::ping(utils::ping_config(request.message));
  utils::icmp_ping_response(outcome, request.message.count(), reply);
  co_return reply;
}

}  // namespace pal::rpc::service
