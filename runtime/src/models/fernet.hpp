// Fernet tokens (AES-128-CBC encrypted, HMAC-SHA256 signed, URL-safe Base64 text), decrypt side.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::models::fernet {

// Seconds since the UNIX epoch; tests pass a fixed clock.
using Clock = std::function<std::int64_t()>;
std::int64_t system_clock_seconds();

// Why a token was refused. The reasons stay inside the decryptor's error and are never logged
// together with the token or the key.
enum class DecryptFailure { MalformedToken, BadVersion, FutureTimestamp, BadSignature, BadCiphertext };

// A 32-byte Fernet key: the signing half and the encryption half. Wiped when destroyed.
class Key {
 public:
  // URL-safe Base64 text of 32 bytes; trailing "=" characters are ignored. None for anything else.
  static std::optional<Key> from_text(std::string_view text);
  ~Key();
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;

  // Decrypts without a maximum age; a timestamp more than 60 s after `now` is refused.
  std::expected<std::string, DecryptFailure> decrypt(std::string_view token, std::int64_t now) const;

 private:
  Key() = default;
  std::vector<std::uint8_t> bytes_;
};

// URL-safe Base64 without whitespace, padding optional; none when the text is not of that form.
std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text);

}  // namespace tarnwick::models::fernet
