// The rolling buffer of captured frames (about the last 600 seconds, at most 100 MiB of frame data)
// and the classic pcap file a time span of it becomes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vornhelm::handlers::packet_capture {

inline constexpr std::uint64_t kMaxBufferedBytes = 104857600;
inline constexpr std::uint32_t kWindowSeconds = 600;
inline constexpr std::uint32_t kSnapLength = 1514;

// Times are unsigned 32-bit seconds since the Unix epoch (as pcap stores them), so the buffer keeps
// working after 2038.
struct CapturedPacket {
  std::uint32_t ts_sec = 0;
  std::uint32_t ts_usec = 0;   // 0 to 999999
  std::uint32_t orig_len = 0;  // the frame's length on the wire; data may hold less (the snap length)
  std::string data;
};

struct Timestamp {
  std::uint64_t sec = 0;
  std::uint32_t usec = 0;
  auto operator<=>(const Timestamp&) const = default;
};

class CaptureState {
 public:
  // Trims packets older than the window (or stamped after `now`) from the front, appends, then trims
  // by size.
  void add(CapturedPacket packet, Timestamp now);
  std::size_t size() const { return packets_.size(); }
  bool empty() const { return packets_.empty(); }
  std::uint64_t total_bytes() const { return total_bytes_; }
  const CapturedPacket& oldest() const { return packets_.front(); }
  const CapturedPacket& newest() const { return packets_.back(); }
  // Copies of the packets whose time lies in [(start, 0), (end, 0)], oldest first.
  std::vector<CapturedPacket> select(std::uint32_t start, std::uint32_t end) const;

 private:
  std::deque<CapturedPacket> packets_;
  std::uint64_t total_bytes_ = 0;
};

// The 24-byte global header (microsecond magic, version 2.4, snap length 1514, Ethernet) and one
// record per packet, little-endian.
std::string write_pcap(const std::vector<CapturedPacket>& packets);

}  // namespace vornhelm::handlers::packet_capture
