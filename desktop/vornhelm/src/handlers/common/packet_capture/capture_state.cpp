/*
 * Keeps the capture buffer in arrival order in a deque with a running charge. Before each append,
 * old or future-stamped packets are trimmed from the front; after it, the oldest packets go while
 * the charge exceeds the memory bound. A time span of the buffer is written out as a classic
 * little-endian pcap file.
 */
#include "desktop/vornhelm/src/handlers/common/packet_capture/capture_state.hpp"

namespace vornhelm::handlers::packet_capture {

namespace {
// Least significant byte first: 0x01020304 becomes the bytes 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
}  // namespace

void CaptureState::add(CapturedPacket packet, Timestamp now) {
  // With now.sec 1000 the cutoff is 400, so packets stamped before second 400 go; before second
  // 600 the cutoff is 0 and nothing ages out.
  const std::uint64_t cutoff = now.sec >= kWindowSeconds ? now.sec - kWindowSeconds : 0;
  while (!packets_.empty()) {
    const auto& front = packets_.front();
    Timestamp t{front.ts_sec, front.ts_usec};
    // Trimming stops at the first packet that is inside the window and not later than now.
    if (front.ts_sec >= cutoff && t <= now) break;
    total_bytes_ -= charge(front);
    packets_.pop_front();
  }
  total_bytes_ += charge(packet);
  packets_.push_back(std::move(packet));
  // Drops the oldest packets until the charge is back at or under kMaxBufferedBytes.
  while (total_bytes_ > kMaxBufferedBytes && !packets_.empty()) {
    total_bytes_ -= charge(packets_.front());
    packets_.pop_front();
  }
}

std::optional<std::string> CaptureState::write_pcap(std::uint32_t start, std::uint32_t end) const {
  const Timestamp from{start, 0}, to{end, 0};
  auto in_span = [&](const CapturedPacket& p) {
    const Timestamp t{p.ts_sec, p.ts_usec};
    return from <= t && t <= to;
  };
  // Sized first, so that the file is one block and no packet is copied but into it.
  std::size_t size = 24;
  bool any = false;
  for (const auto& p : packets_) {
    if (!in_span(p)) continue;
    size += 16 + p.data.size();
    any = true;
  }
  if (!any) return std::nullopt;
  std::string out;
  out.reserve(size);
  // The 24-byte pcap global header: magic, version 2.4, zone and accuracy zero, snap length, and
  // link type 1 (Ethernet).
  put_u32(out, 0xA1B2C3D4);
  put_u16(out, 2);
  put_u16(out, 4);
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, kSnapLength);
  put_u32(out, 1);
  for (const auto& p : packets_) {
    if (!in_span(p)) continue;
    // Each record has a 16-byte header (seconds, microseconds, stored length, wire length)
    // followed by the stored bytes, matching the 16 counted per packet in the sizing pass.
    put_u32(out, p.ts_sec);
    put_u32(out, p.ts_usec);
    put_u32(out, static_cast<std::uint32_t>(p.data.size()));
    put_u32(out, p.orig_len);
    out += p.data;
  }
  return out;
}

}  // namespace vornhelm::handlers::packet_capture
