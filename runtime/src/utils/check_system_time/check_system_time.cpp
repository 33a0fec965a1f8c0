/*
 * Measures how far the local wall clock is from an NTP server. query_ntp_offset opens a UDP
 * socket, samples local whole seconds, resolves the host, then runs exchange against each address
 * until one gives a valid reply. exchange builds the request, sends it, races the receive against
 * a timer and validates the reply field by field. from_sntp_error splits failures into allowable
 * and hard errors. check_system_time reduces everything to a yes/no and answers false when it
 * cannot decide.
 */
#include "runtime/src/utils/check_system_time/check_system_time.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstring>

#include "runtime/src/utils/log.hpp"

namespace tarnwick::utils::check_system_time {

namespace {

constexpr std::string_view kCheckSystemTimeTarget = "tarnwick::utils::check_system_time";
// An SNTP message without extensions is 48 bytes. The request is zero-filled except for the first
// byte and the transmit timestamp at bytes 40–47.
constexpr std::size_t packet_size = 48;
// NTP counts seconds from 1900 and Unix from 1970. Adding or subtracting this converts between
// them, wrapping modulo 2^32 as the 32-bit seconds field does.
constexpr std::uint32_t seconds_1900_to_1970 = 2208988800u;
constexpr std::uint8_t client_version = 4;
constexpr std::uint8_t client_mode = 3;

using asio::ip::udp;
using Packet = std::array<std::uint8_t, packet_size>;

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
void write_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

Packet client_request(std::chrono::system_clock::time_point now) {
  Packet packet{};
  // Version 4 in bits 3–5 and client mode 3 in bits 0–2, leap indicator zero: (4 << 3) | 3 = 0x23.
  packet[0] = static_cast<std::uint8_t>((client_version << 3) | client_mode);
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = static_cast<std::uint64_t>((since_epoch - seconds).count());
  write_be32(&packet[40], static_cast<std::uint32_t>(seconds.count()) + seconds_1900_to_1970);
  // The 32-bit fraction is nanos × 2^32 / 10^9. nanos is below 10^9 < 2^30, so the shift fits in
  // 64 bits; 500,000,000 ns gives 2^31.
  write_be32(&packet[44], static_cast<std::uint32_t>((nanos << 32) / 1000000000u));
  return packet;
}

struct Reply {
  std::uint32_t transmit_unix_seconds = 0;
};

// One request to `to` and one reply from the same socket, checked in the protocol's order.
asio::awaitable<std::expected<Reply, SntpFailure>> exchange(udp::socket& socket, const udp::endpoint& to,
                                                            const WallClock& wall,
                                                            std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  const auto token = asio::experimental::as_tuple(asio::use_awaitable);
  const Packet request = client_request(wall.now());
  auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(request), to, token);
  if (send_ec || sent < packet_size) co_return std::unexpected(SntpFailure::Network);

  // Twice the packet size, so a longer datagram shows up as received > 48 and is rejected rather
  // than truncated to a passing length.
  std::array<std::uint8_t, 2 * packet_size> reply{};
  udp::endpoint from;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto outcome = co_await (socket.async_receive_from(asio::buffer(reply), from, token) || timer.async_wait(token));
  // The || operator cancels the loser. Index 1 means the timer fired first, which is reported as
  // Network so the caller moves to the next address.
  if (outcome.index() == 1) co_return std::unexpected(SntpFailure::Network);
  auto [recv_ec, received] = std::get<0>(outcome);
  if (recv_ec) co_return std::unexpected(SntpFailure::Network);

  if (from != to) co_return std::unexpected(SntpFailure::ResponseAddressMismatch);
  if (received != packet_size) co_return std::unexpected(SntpFailure::IncorrectPayload);
  // The server echoes the client's transmit timestamp into bytes 24–31. A mismatch means the reply
  // does not answer this request.
  if (std::memcmp(&reply[24], &request[40], 8) != 0) co_return std::unexpected(SntpFailure::IncorrectOriginTimestamp);
  const std::uint8_t mode = reply[0] & 0x07;
  // Only server (4) and broadcast (5) modes are accepted.
  if (mode != 4 && mode != 5) co_return std::unexpected(SntpFailure::IncorrectMode);
  if (((reply[0] >> 3) & 0x07) != client_version) co_return std::unexpected(SntpFailure::IncorrectResponseVersion);
  // Stratum 0 marks a reply that carries no usable time.
  if (reply[1] == 0) co_return std::unexpected(SntpFailure::IncorrectStratumHeaders);
  // Only the transmit seconds are used; the fraction is dropped.
  co_return Reply{read_be32(&reply[40]) - seconds_1900_to_1970};
}

}  // namespace

NtpServer NtpServer::from_settings(const RuntimeSettings& settings) {
  return NtpServer{settings.ntp_host, settings.ntp_port};
}

std::string_view sntp_failure_name(SntpFailure failure) {
  switch (failure) {
    case SntpFailure::Network: return "Network";
    case SntpFailure::AddressResolve: return "AddressResolve";
    case SntpFailure::ResponseAddressMismatch: return "ResponseAddressMismatch";
    case SntpFailure::IncorrectPayload: return "IncorrectPayload";
    case SntpFailure::IncorrectOriginTimestamp: return "IncorrectOriginTimestamp";
    case SntpFailure::IncorrectMode: return "IncorrectMode";
    case SntpFailure::IncorrectResponseVersion: return "IncorrectResponseVersion";
    case SntpFailure::IncorrectStratumHeaders: return "IncorrectStratumHeaders";
  }
  // Reached only for a value outside the enumerators.
  return "Network";
}

TarnwickError from_sntp_error(SntpFailure failure) {
  switch (failure) {
    case SntpFailure::Network: return TarnwickError::ntp_allowable_error("Network error while querying NTP server");
    case SntpFailure::AddressResolve: return TarnwickError::ntp_allowable_error("Failed to resolve NTP server address");
    // Every protocol rejection becomes a hard error naming the failure, e.g. "NTP error:
    // IncorrectMode".
    default: return TarnwickError::ntp_error("NTP error: " + std::string(sntp_failure_name(failure)));
  }
}

asio::awaitable<TarnwickResult<std::uint64_t>> query_ntp_offset(const NtpServer& server, const WallClock& wall) {
  const auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  asio::error_code ec;
  socket.open(udp::v4(), ec);
  // Port 0 lets the system pick the local port. bind is skipped after a failed open, so ec keeps
  // the first error.
  if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return std::unexpected(TarnwickError::ntp_error("Unable to create UDP socket: " + ForeignError::from_io(ec).message()));

  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.now().time_since_epoch());
  // A wall time before 1970 cannot become unsigned seconds, so it is rejected as a hard error.
  if (since_epoch.count() < 0) {
    co_return std::unexpected(TarnwickError::ntp_error("System time error: second time provided was later than self"));
  }
  // Sampled once, before resolution and every exchange.
  const auto local_seconds = static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());

  udp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
      server.host, std::to_string(server.port), asio::experimental::as_tuple(asio::use_awaitable));
  if (resolve_ec) {
    co_return std::unexpected(TarnwickError::ntp_allowable_error("Failed to resolve NTP address: " + resolve_ec.message()));
  }

  // Holds the error of the latest failed address; only that one is reported when all addresses
  // fail.
  TarnwickError last = TarnwickError::ntp_error("");
  for (const auto& entry : endpoints) {
    auto reply = co_await exchange(socket, entry.endpoint(), wall, server.receive_timeout);
    if (!reply) {
      last = from_sntp_error(reply.error());
      continue;
    }
    const std::uint64_t server_seconds = reply->transmit_unix_seconds;
    // Absolute difference, e.g. local 1,000,300 and server 1,000,000 give 300, which is still in
    // sync.
    co_return local_seconds > server_seconds ? local_seconds - server_seconds : server_seconds - local_seconds;
  }
  co_return std::unexpected(std::move(last));
}

asio::awaitable<bool> check_system_time(const NtpServer& server, const WallClock& wall) {
  auto offset = co_await query_ntp_offset(server, wall);
  // Strictly greater: 300 s gives false, 301 s gives true.
  if (offset) co_return *offset > max_offset_seconds;
  if (offset.error().kind() == TarnwickError::Kind::NtpAllowableError) {
    log::warn(kCheckSystemTimeTarget, "Allowable NTP error while checking system time. Unable to determine if system time is out of sync.",
              {{"e", offset.error().message()}});
  } else {
    log::error(kCheckSystemTimeTarget, "Error while checking system time. Unable to determine if system time is out of sync.",
               {{"e", offset.error().message()}});
  }
  // An undecided check answers false after logging: allowable errors as a warning, the rest as an
  // error.
  co_return false;
}

}  // namespace tarnwick::utils::check_system_time
