/*
 * Sums byte by byte, so spans of any length can be chained and the word boundary carries over from
 * one call to the next. add_u16 and add_u32 feed their values through the same byte path,
 * big-endian. finish folds the carries back in and complements. Each transport sum adds its
 * pseudo-header to the running sum before the segment.
 */
#include "vantrel/lib/src/packet/checksum.hpp"

namespace vantrel::packet {

ChecksumSum& ChecksumSum::add(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    // An even position is a word's high byte and an odd one its low byte, so bytes 12 34 56 add
    // 0x1200, 0x34 and 0x5600; the odd last byte counts as zero-padded.
    sum_ += odd_ ? b : static_cast<std::uint64_t>(b) << 8;
    odd_ = !odd_;
  }
  return *this;
}

ChecksumSum& ChecksumSum::add_u16(std::uint16_t word) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
  return add(bytes);
}

ChecksumSum& ChecksumSum::add_u32(std::uint32_t word) {
  add_u16(static_cast<std::uint16_t>(word >> 16));
  return add_u16(static_cast<std::uint16_t>(word));
}

std::uint16_t ChecksumSum::finish() const {
  std::uint64_t s = sum_;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) { return ChecksumSum().add(bytes).finish(); }

std::uint16_t ipv4_transport_checksum(const IpAddress& src, const IpAddress& dst, std::uint8_t protocol,
                                      std::span<const std::uint8_t> segment) {
  ChecksumSum sum;
  sum.add(std::span(src.bytes.data(), 4)).add(std::span(dst.bytes.data(), 4));
  sum.add_u16(protocol).add_u16(static_cast<std::uint16_t>(segment.size()));
  return sum.add(segment).finish();
}

std::uint16_t ipv6_transport_checksum(const IpAddress& src, const IpAddress& dst, std::uint8_t next_header,
                                      std::span<const std::uint8_t> message) {
  ChecksumSum sum;
  sum.add(src.bytes).add(dst.bytes);
  sum.add_u32(static_cast<std::uint32_t>(message.size())).add_u32(next_header);
  return sum.add(message).finish();
}

}  // namespace vantrel::packet
