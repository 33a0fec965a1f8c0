// Packet capture on one Linux interface through an AF_PACKET socket (needs CAP_NET_RAW). One capture
// per service: a running flag, one buffer that outlives stops, and one reader thread at a time.
// Without the privilege to open the socket, a start only warns and captures nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop/vornhelm/src/handlers/common/packet_capture/capture_state.hpp"
#include "desktop/vornhelm/src/models/response.hpp"

namespace vornhelm::handlers::packet_capture {

class PacketCapture {
 public:
  PacketCapture() = default;
  ~PacketCapture();
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  models::VornhelmResult<models::Nothing> start(const std::string& interface_name);
  void set_running(bool running);
  bool running() const;
  // The pcap file of the buffered frames in [(start, 0), (end, 0)]; none while no capture runs or
  // when no frame lies in the span.
  models::VornhelmResult<std::optional<std::string>> query(std::uint32_t start, std::uint32_t end);

  std::size_t buffered_packets() const;

 private:
  void read_loop(std::stop_token stop, int fd);

  mutable std::mutex running_mutex_;
  bool running_ = false;
  mutable std::mutex state_mutex_;
  CaptureState state_;
  std::mutex reader_mutex_;
  std::jthread reader_;
};

}  // namespace vornhelm::handlers::packet_capture
