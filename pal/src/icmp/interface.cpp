/*
 * Runs one ICMP ping. The target literal is parsed, an echo client for its family is made through
 * the factory, and count echoes are sent one after another under a single random identifier, each
 * with its own sequence number. Each answered echo becomes a PingItem with its round trip.
 * Time-outs and network failures become PingItems carrying an IcmpEchoError, while I/O and other
 * failures end the run with an IcmpPingError. The debug_text functions render config, items and
 * results for the logs.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames
#include "pal/src/icmp/interface.hpp"

#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

namespace pal::icmp {

namespace dbg = tarnwick::debug;
namespace log = tarnwick::log;

namespace {

// Splits into whole seconds and the nanosecond remainder, e.g. 1,500,000,000 ns gives 1 s and
// 500,000,000 ns.
std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  return dbg::duration(static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000));
}

std::string address_debug(const asio::ip::address& a) { return a.to_string(); }

}  // namespace

std::string debug_text(const PingConfig& c) {
  return dbg::Struct("PingConfig")
      .field("target", dbg::str(c.target))
      .field("count", std::to_string(c.count))
      .field("timeout", std::to_string(c.timeout))
      .field("packetsize", std::to_string(c.packetsize))
      .field("interval_ms", dbg::option(c.interval_ms, [](std::uint64_t v) { return std::to_string(v); }))
      .finish();
}

std::string debug_text(const PingItem& item) {
  std::string result;
  if (const auto* rtt = std::get_if<std::chrono::nanoseconds>(&item.result)) {
    // Whole milliseconds, truncated: 1,999,999 ns shows as 1.
    result = dbg::tuple("Ok", {std::to_string(rtt->count() / 1'000'000)});
  } else {
    result = dbg::tuple("Err", {std::get<IcmpEchoError>(item.result).debug()});
  }
  return dbg::Struct("PingItem")
      .field("byte_count", std::to_string(item.byte_count))
      .field("ip_address", address_debug(item.ip_address))
      .field("icmp_sequence", std::to_string(item.icmp_sequence))
      .field("ttl", std::to_string(item.ttl))
      .field("result", result)
      .finish();
}

std::string debug_text(const PingResult& r) {
  return dbg::Struct("PingResult").field("items", dbg::list_of(r.items, [](const PingItem& i) { return debug_text(i); })).finish();
}

namespace interface {

// The default run uses the Linux client factory.
asio::awaitable<std::expected<PingResult, IcmpPingError>> ping(PingConfig config) {
  co_return co_await ping(std::move(config), make_linux_echo_client);
}

asio::awaitable<std::expected<PingResult, IcmpPingError>> ping(PingConfig config, const EchoClientFactory& factory) {
  log::trace(kLogTarget, "Performing ICMP ping", {{"config", debug_text(config)}});
  asio::error_code ec;
  // Only an address literal is accepted; no name lookup happens, so a host name fails here.
  const auto target = asio::ip::make_address(config.target, ec);
  if (ec) co_return std::unexpected(IcmpPingError::ip_address_parse_error());
  // Only logged: the run goes on and sends packetsize zero bytes of data.
  if (config.packetsize > 56)
    log::error(kLogTarget, "Max icmp ping packet size (56) exceeded", {{"ping_config", debug_text(config)}});
  const std::vector<unsigned char> data(config.packetsize, 0);

  auto ex = co_await asio::this_coro::executor;
  // The target's family picks the client, so an IPv4 target always gets an IPv4 socket.
  auto client = factory(ex, target.is_v6());
  if (!client) co_return std::unexpected(IcmpPingError::unhandled("Failed to create ICMP client: " + client.error()));

  // The function-local static runs sodium_init on the first call only, before any identifier is
  // drawn.
  static const bool sodium_ready = sodium_init() >= 0;
  (void)sodium_ready;
  // One identifier, uniform over all 16-bit values, for every echo of the run; replies are matched
  // by it together with the sequence.
  const auto identifier = static_cast<std::uint16_t>(randombytes_uniform(65536));
  // A time-out beyond what the clock can add is no limit at all.
  const auto timeout = std::chrono::milliseconds(
      std::min<std::uint64_t>(config.timeout, static_cast<std::uint64_t>(std::chrono::hours(24 * 365 * 100) / std::chrono::milliseconds(1))));

  PingResult result;
  for (std::uint32_t s = 0; s < config.count; ++s) {
    // count is 16-bit, so s never exceeds 65535 and the sequence never wraps.
    const auto seq = static_cast<std::uint16_t>(s);
    // The pause comes only between echoes and starts when the previous echo ended, so echoes are
    // spaced by the interval plus the previous echo's duration.
    if (s > 0 && config.interval_ms) {
      asio::steady_timer pause(ex, std::chrono::milliseconds(*config.interval_ms));
      co_await pause.async_wait(asio::use_awaitable);
    }
    auto echo = co_await (*client)->ping(target, identifier, seq, data, timeout);
    if (echo) {
      PingItem item;
      item.byte_count = echo->size;
      item.ip_address = echo->source;
      item.icmp_sequence = echo->sequence;
      item.result = echo->round_trip;
      // Only IPv4 replies carry a TTL; one the client could not read is reported as 255, and IPv6
      // items always get 0.
      if (target.is_v4()) {
        log::trace(kLogTarget, "ICMP ping response received: " + duration_text(echo->round_trip),
                   {{"packet", dbg::Struct("EchoReply")
                                   .field("source", echo->source.to_string())
                                   .field("size", std::to_string(echo->size))
                                   .field("sequence", std::to_string(echo->sequence))
                                   .field("ttl", dbg::option(echo->ttl, [](std::uint8_t t) { return std::to_string(t); }))
                                   .finish()}});
        item.ttl = echo->ttl.value_or(255);
      } else {
        item.ttl = 0;
      }
      result.items.push_back(std::move(item));
      continue;
    }
    log::warn(kLogTarget, "Error sending ICMP ping", {{"error", debug_text(echo.error())}});
    PingItem failed;
    // A failed echo reports the requested size, the target as its source and TTL 255.
    failed.byte_count = config.packetsize;
    failed.ip_address = target;
    failed.icmp_sequence = seq;
    failed.ttl = 255;
    // Timeout maps to ElapsedError (code 3) and Network to UnableToReceiveResponseError (code 4);
    // both keep the run going.
    switch (echo.error().kind) {
      case EchoFailure::Kind::Timeout:
        failed.result = IcmpEchoError(IcmpEchoError::Kind::ElapsedError);
        break;
      case EchoFailure::Kind::Network:
        failed.result = IcmpEchoError(IcmpEchoError::Kind::UnableToReceiveResponseError);
        break;
      case EchoFailure::Kind::Io:
        // Ends the whole run; the items gathered so far are dropped.
        co_return std::unexpected(IcmpPingError::io_error(echo.error().text));
      case EchoFailure::Kind::Other:
        log::error(kLogTarget, "Unhandled error received during ping response", {{"error", debug_text(echo.error())}});
        co_return std::unexpected(IcmpPingError::unhandled(echo.error().text));
    }
    result.items.push_back(std::move(failed));
  }
  log::trace(kLogTarget, "Got ping result", {{"ping_results", debug_text(result)}});
  co_return result;
}

}  // namespace interface
}  // namespace pal::icmp
