/*
 * Times TCP connects to one target. ping parses the target address, then runs the requested number
 * of attempts in order, pausing between them when an interval is given. Each attempt opens a fresh
 * socket, binds it to a random high port, races the connect against a timer and closes the socket,
 * giving an item with either a round trip in whole milliseconds or an error. The reply counts
 * connected attempts as received and the rest as dropped, and a caller may also collect the exact
 * connect times through Timings.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames
#include "pal/src/tcp_ping/ping.hpp"

#include "runtime/src/utils/log.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <sodium.h>

#include <limits>
#include <sstream>

namespace pal::tcp_ping {
namespace {

namespace log = tarnwick::log;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Delivers errors as a tuple instead of throwing, so a refused connect or an expiring timer
// arrives as a value.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr int kBindTries = 10;
// Used when the request carries no timeout: 1.5 seconds per connect.
constexpr std::uint64_t kDefaultTimeoutMs = 1500;

std::string endpoint_text(const tcp::endpoint& ep) {
  std::ostringstream out;
  out << ep;  // IPv6 in brackets with the port
  return out.str();
}

// The reply item of one attempt, plus the connect time at nanosecond resolution when the connect
// succeeded, which the item cannot carry.
struct Attempt {
  tarnwick::TcpPing::Item item;
  std::optional<std::chrono::nanoseconds> connect_time;
};

asio::awaitable<Attempt> attempt(const tcp::endpoint& destination, const tarnwick::TcpPing::Request& request) {
  Attempt out;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::error_code ec;
  socket.open(destination.protocol(), ec);
  if (ec) {
    // No port has been drawn yet, so the item reports port 0.
    out.item.set_source_port(0);
    out.item.set_error(tarnwick::SOCKET_INSTANTIATION);
    co_return out;
  }
  // IP_TOS is set only on IPv4 sockets; a failure to set it is logged and the attempt goes on
  // without it.
  if (request.has_tos()) {
    if (destination.address().is_v6()) {
      log::warn(kLogTarget, "TOS is not supported for IPv6 TCP ping targets; requested TOS value will be ignored",
                {{"tos_value", std::to_string(request.tos())}});
    } else {
      const int tos = static_cast<int>(request.tos());
      if (setsockopt(socket.native_handle(), IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0) {
        log::trace(kLogTarget, "Set TOS header to " + std::to_string(request.tos()));
      } else {
        log::error(kLogTarget, "Unable to set ping TOS header", {{"err", std::strerror(errno)}});
      }
    }
  }
  const auto any = destination.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                  : asio::ip::address(asio::ip::address_v4::any());
  // A bind can fail, for example when the port is in use; each failure draws a new random port,
  // and after kBindTries failures the attempt reports the last port tried with an instantiation
  // error.
  std::uint16_t port = random_source_port();
  int failures = 0;
  for (;;) {
    socket.bind(tcp::endpoint(any, port), ec);
    if (!ec) break;
    ++failures;
    if (failures >= kBindTries) {
      log::warn(kLogTarget, "SourcePort " + std::to_string(port) + ": couldn't bind socket after " +
                                std::to_string(kBindTries) + " retries: " + ec.message());
      socket.close(ec);
      out.item.set_source_port(port);
      out.item.set_error(tarnwick::SOCKET_INSTANTIATION);
      co_return out;
    }
    log::warn(kLogTarget, "SourcePort " + std::to_string(port) + ": Retrying socket bind, attempt " +
                              std::to_string(failures) + "/" + std::to_string(kBindTries));
    port = random_source_port();
  }
  out.item.set_source_port(port);
  log::trace(kLogTarget, "Bound socket TcpSocket { fd: " + std::to_string(socket.native_handle()) + " } with port " +
                             std::to_string(port));

  const std::uint64_t timeout_ms = request.has_timeout() ? request.timeout() : kDefaultTimeoutMs;
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(ex);
  // The distance from now to the clock's maximum, so a huge requested timeout cannot overflow
  // start plus timeout; such a timeout leaves the timer at the maximum.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - start);
  if (timeout_ms < static_cast<std::uint64_t>(room.count())) {
    timer.expires_at(start + std::chrono::milliseconds(timeout_ms));
  } else {
    timer.expires_at(std::chrono::steady_clock::time_point::max());  // too large to add: no limit
  }
  // The || operator waits for whichever finishes first and cancels the other; index 0 means the
  // connect finished before the timer, successfully or not.
  auto raced = co_await (socket.async_connect(destination, as_tuple) || timer.async_wait(as_tuple));
  if (raced.index() == 0) {
    const auto [connect_ec] = std::get<0>(raced);
    if (!connect_ec) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
      // Truncated to whole milliseconds: for 1'234'567'890 ns, 1 * 1000 + 234 gives 1234.
      const auto ms = static_cast<std::uint32_t>((ns / 1'000'000'000) * 1000 + (ns % 1'000'000'000) / 1'000'000);
      const auto local = socket.local_endpoint(ec);
      const std::string local_text = ec ? "Err(" + ec.message() + ")" : "Ok(" + endpoint_text(local) + ")";
      log::trace(kLogTarget, "Established connection " + local_text + " in " + std::to_string(ms) + "ms using port " +
                                 std::to_string(port));
      socket.close(ec);
      out.item.set_rtt_ms(ms);
      out.connect_time = std::chrono::nanoseconds(ns);
      co_return out;
    }
    // A refused or failed connect ends here, and a timeout in the branch below; both report
    // TARGET_UNREACHABLE.
    log::warn(kLogTarget, "Unable to connect to " + endpoint_text(destination) + ": " + connect_ec.message());
  } else {
    log::warn(kLogTarget, "Connection to " + endpoint_text(destination) + " timed out after " +
                              std::to_string(timeout_ms) + " ms");
  }
  socket.close(ec);
  out.item.set_error(tarnwick::TARGET_UNREACHABLE);
  co_return out;
}

}  // namespace

std::uint16_t random_source_port() {
  // libsodium is initialised on the first call only; later calls reuse the static.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  // randombytes_uniform rejects the draws that would bias the range.
  return static_cast<std::uint16_t>(49152 + randombytes_uniform(65535 - 49152));
}

std::string format_results(const std::vector<tarnwick::TcpPing::Item>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += '\n';
    out += tarnwick_rpc::tcp_ping_item_line(item);
  }
  return out;
}

asio::awaitable<tarnwick::TcpPing::Response> ping(const tarnwick::TcpPing::Request& request, Timings* timings) {
  tarnwick::TcpPing::Response response;
  response.set_target_ip(request.target_ip());
  response.set_target_port(request.target_port());

  asio::error_code ec;
  const auto address = asio::ip::make_address(request.target_ip(), ec);
  // An address that does not parse gives a failure reply without any attempt.
  if (ec) {
    log::error(kLogTarget, "Failed to parse target IP address",
               {{"error", "invalid IP address syntax"}, {"target_ip", request.target_ip()}});
    response.mutable_failure()->set_failure_reason(tarnwick::SOCKET_INSTANTIATION);
    co_return response;
  }
  const tcp::endpoint destination(address, static_cast<std::uint16_t>(request.target_port()));
  log::trace(kLogTarget, "Attempting to connect to " + endpoint_text(destination));

  auto ex = co_await asio::this_coro::executor;
  std::vector<tarnwick::TcpPing::Item> items;
  std::uint32_t received = 0;
  for (std::uint32_t i = 0; i < request.num_packets(); ++i) {
    // The pause comes only between attempts, never before the first.
    if (i > 0 && request.has_interval_ms()) {
      asio::steady_timer pause(ex, std::chrono::milliseconds(request.interval_ms()));
      co_await pause.async_wait(asio::use_awaitable);
    }
    Attempt a = co_await attempt(destination, request);
    if (a.connect_time) {
      ++received;
      if (timings) timings->connect_times.push_back(*a.connect_time);
    }
    items.push_back(std::move(a.item));
  }
  // The joined text is built only when trace logging is on for this target.
  if (log::enabled(log::Level::Trace, kLogTarget)) log::trace(kLogTarget, "The ping results were " + format_results(items));

  auto* success = response.mutable_success();
  for (auto& item : items) *success->add_items() = std::move(item);
  success->set_mtr_received_packets(received);
  success->set_mtr_sent_packets(request.num_packets());
  // received counts only successful attempts, so it never exceeds num_packets and the difference
  // cannot wrap; with num_packets 0 every count is zero.
  success->set_mtr_dropped_packets(request.num_packets() - received);
  co_return response;
}

}  // namespace pal::tcp_ping
