/*
 * Makes version-4 UUIDs from 16 random bytes, drawn from OpenSSL or from std::random_device as a
 * fallback.
 */
#include "runtime/src/models/uuid.hpp"

#include <openssl/rand.h>

#include <random>

namespace tarnwick::models {

Uuid uuid_v4_from_bytes(std::array<std::uint8_t, 16> random) {
  Uuid out{random};
  // Byte 6's high nibble becomes 4 (the version) and byte 8's top two bits become 10 (the
  // variant); for example, 0xFF becomes 0x4F and 0xBF.
  out.bytes[6] = static_cast<std::uint8_t>((out.bytes[6] & 0x0F) | 0x40);
  out.bytes[8] = static_cast<std::uint8_t>((out.bytes[8] & 0x3F) | 0x80);
  return out;
}

Uuid random_uuid_v4() {
  std::array<std::uint8_t, 16> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    // OpenSSL's generator not seeded: draw from the kernel directly instead.
    std::random_device device;
    for (auto& b : random) b = static_cast<std::uint8_t>(device());
  }
  return uuid_v4_from_bytes(random);
}

}  // namespace tarnwick::models
