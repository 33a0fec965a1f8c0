// The datalink facility: the machine's interfaces, and on one of them a channel of whole Ethernet
// frames (a sender and a receiver) below the IP stack. Path tracing reaches the network only
// through this interface, so its steps run unchanged on the real facility and on a test's fixture.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/lib/src/error.hpp"
#include "vantrel/lib/src/vantrel_types.hpp"

namespace vantrel::datalink {

// What an interface list entry is named: this prefix followed by the system's interface name.
inline constexpr std::string_view kInterfacePrefix = "\\Device\\NPF_";

struct IpNetwork {
  IpAddress ip;
  std::uint8_t prefix = 0;
  bool operator==(const IpNetwork&) const = default;
};

struct Interface {
  std::string name;  // kInterfacePrefix + the system's name
  std::uint32_t index = 0;
  std::optional<MacAddress> mac;  // only for Ethernet-framed links
  std::vector<IpNetwork> ips;     // in the kernel's order
  bool operator==(const Interface&) const = default;
};

// Accepted, failed, or not accepted at all (std::nullopt).
using SendOutcome = std::optional<std::expected<void, IoError>>;

class FrameSender {
 public:
  virtual ~FrameSender() = default;
  virtual SendOutcome send(std::span<const std::uint8_t> frame) = 0;
};

class FrameReceiver {
 public:
  virtual ~FrameReceiver() = default;
  // The next frame, waiting at most `max_wait` (and never more than 100 ms); std::nullopt when none
  // arrived in that time. The bytes stay valid until the next call.
  virtual std::expected<std::optional<std::span<const std::uint8_t>>, IoError> next(std::chrono::nanoseconds max_wait) = 0;
};

struct ChannelSettings {
  std::size_t write_buffer = 4096;  // a longer frame is not accepted
  std::size_t read_buffer = 4096;   // a longer frame is cut
};

struct Channel {
  std::unique_ptr<FrameSender> sender;
  std::unique_ptr<FrameReceiver> receiver;
};

class Datalink {
 public:
  virtual ~Datalink() = default;
  // Empty when the system's list cannot be read (the failure goes to standard error).
  virtual std::vector<Interface> interfaces() = 0;
  virtual std::expected<Channel, IoError> open(const Interface& interface, const ChannelSettings& settings) = 0;
};

// The machine's own facility (AF_PACKET on Linux); opening a channel needs CAP_NET_RAW.
Datalink& system_datalink();

}  // namespace vantrel::datalink
