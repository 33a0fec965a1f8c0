// The Internet checksum (RFC 1071) and the pseudo-header sums of UDP, TCP (RFC 768, RFC 793) and
// ICMPv6 (RFC 4443) that every probe and neighbour solicitation carries.
#pragma once

#include <cstdint>
#include <span>

#include "vantrel/lib/src/vantrel_types.hpp"

namespace vantrel::packet {

// A running ones'-complement sum of big-endian 16-bit words; an odd last byte is padded with zero.
class ChecksumSum {
 public:
  ChecksumSum& add(std::span<const std::uint8_t> bytes);
  ChecksumSum& add_u16(std::uint16_t word);
  ChecksumSum& add_u32(std::uint32_t word);
  // The checksum to store: the complement of the folded sum.
  std::uint16_t finish() const;

 private:
  std::uint64_t sum_ = 0;
  bool odd_ = false;  // the next byte is the low half of a word
};

// Over `bytes`, with any checksum field in them already zero.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

// Over the IPv4 pseudo-header (source, destination, zero, protocol, length) and `segment`.
std::uint16_t ipv4_transport_checksum(const IpAddress& src, const IpAddress& dst, std::uint8_t protocol,
                                      std::span<const std::uint8_t> segment);
// Over the IPv6 pseudo-header (source, destination, 32-bit length, next header) and `message`.
std::uint16_t ipv6_transport_checksum(const IpAddress& src, const IpAddress& dst, std::uint8_t next_header,
                                      std::span<const std::uint8_t> message);

// Big-endian stores and loads.
inline void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}
inline void put_u32(std::uint8_t* at, std::uint32_t v) {
  put_u16(at, static_cast<std::uint16_t>(v >> 16));
  put_u16(at + 2, static_cast<std::uint16_t>(v));
}
inline std::uint16_t get_u16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}
inline std::uint32_t get_u32(const std::uint8_t* at) {
  return (std::uint32_t{get_u16(at)} << 16) | get_u16(at + 2);
}

}  // namespace vantrel::packet
