// The rolling buffer of captured frames (about the last 600 seconds, at most 100 MiB of memory) and
// the classic pcap file a time span of it becomes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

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

// What the buffer charges a packet beyond its frame bytes: what holding it costs. Its slot in the
// deque is sizeof(CapturedPacket), 48 bytes, ten to a 512-byte block that the allocator heads with
// 16 bytes of its own: 52.8 bytes a packet. A frame longer than the string's own 15-byte room takes
// a heap block of its own, whose header and rounding to 16 bytes add 9 to 24 bytes (glibc, 64-bit:
// a chunk of max(32, n + 1 + 8 rounded up to 16) for n bytes). Measured with a buffer filled with
// frames of 14, 24, 60 and 1514 bytes: 24-byte frames, the worst rounding, cost 100.8 bytes each,
// so 77 keeps the buffer's memory within its bound for every frame length. It overcharges the
// frames that fit in the slot (a 14-byte frame costs 53, charged 91).
inline constexpr std::uint64_t kPacketHoldingBytes = 77;
static_assert(sizeof(CapturedPacket) == 48, "the packet's holding cost was measured for a 48-byte slot");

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
  // What the packets held are charged: their frame bytes and `kPacketHoldingBytes` each.
  std::uint64_t total_bytes() const { return total_bytes_; }
  const CapturedPacket& oldest() const { return packets_.front(); }
  const CapturedPacket& newest() const { return packets_.back(); }
  // The pcap file of the packets whose time lies in [(start, 0), (end, 0)], oldest first, written
  // straight from the buffer into one block of the file's exact size; none when no packet lies in
  // the span.
  std::optional<std::string> write_pcap(std::uint32_t start, std::uint32_t end) const;

  static std::uint64_t charge(const CapturedPacket& packet) { return packet.data.size() + kPacketHoldingBytes; }

 private:
  std::deque<CapturedPacket> packets_;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace vornhelm::handlers::packet_capture
