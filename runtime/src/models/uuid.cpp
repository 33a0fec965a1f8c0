#include "runtime/src/models/uuid.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <random>

namespace tarnwick::models {

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  if (body.size() == 45 && (body.substr(0, 9) == "urn:uuid:" || body.substr(0, 9) == "URN:UUID:")) {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  const bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) {
    return std::unexpected(fmt::format("invalid length: expected 32 or 36 characters, found {}", text.size()));
  }
  Uuid out;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::unexpected(fmt::format("invalid group separator at position {}", i + 1));
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) return std::unexpected(fmt::format("invalid character at position {}", i + 1));
    if (digit % 2 == 0) {
      out.bytes[digit / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      out.bytes[digit / 2] |= static_cast<std::uint8_t>(v);
    }
    ++digit;
  }
  return out;
}

Uuid Uuid::v4_from_bytes(std::array<std::uint8_t, 16> random) {
  Uuid out{random};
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
  return Uuid::v4_from_bytes(random);
}

}  // namespace tarnwick::models
