// The ICMP echo client the ping run works through: one client per address family, sending one echo
// request at a time and waiting for the reply that matches it. The Linux back end is in
// `linux_echo_client.cpp`; tests may put a scripted client in its place.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace pal::icmp {

struct EchoReply {
  asio::ip::address source;
  std::uint64_t size = 0;  // the reply's ICMP message; 4 for an error message from the target
  std::uint16_t sequence = 0;
  std::optional<std::uint8_t> ttl;  // IPv4 only
  std::chrono::nanoseconds round_trip{0};
};

struct EchoFailure {
  enum class Kind { Timeout, Network, Io, Other };
  Kind kind = Kind::Other;
  std::string text;
};

std::string debug_text(const EchoFailure& failure);

class EchoClient {
 public:
  virtual ~EchoClient() = default;
  // Sends one echo request (identifier, sequence, data) to `target` and waits up to `timeout`, from
  // the moment the send completed, for the reply from the target that carries both numbers.
  virtual asio::awaitable<std::expected<EchoReply, EchoFailure>> ping(asio::ip::address target, std::uint16_t identifier,
                                                                      std::uint16_t sequence,
                                                                      std::span<const unsigned char> data,
                                                                      std::chrono::milliseconds timeout) = 0;
};

// Makes a client for one family; fails with the operating system's error text.
using EchoClientFactory =
    std::function<std::expected<std::unique_ptr<EchoClient>, std::string>(asio::any_io_executor, bool ipv6)>;

// The Linux client: an ICMP datagram socket where `net.ipv4.ping_group_range` allows it for this
// process, else a raw socket (which needs CAP_NET_RAW).
std::expected<std::unique_ptr<EchoClient>, std::string> make_linux_echo_client(asio::any_io_executor executor, bool ipv6);

}  // namespace pal::icmp
