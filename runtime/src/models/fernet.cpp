/*
 * Decrypts Fernet tokens with OpenSSL. It has three parts: a URL-safe Base64 decoder that accepts
 * each byte string in only one text form, key loading from that text, and token decryption.
 * decrypt checks the token's layout, version byte and timestamp, then verifies HMAC-SHA256 with
 * the key's first 16 bytes before decrypting AES-128-CBC with the last 16. Key bytes and rejected
 * plaintext are wiped with OPENSSL_cleanse so they do not linger in freed memory.
 */
#include "runtime/src/models/fernet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <memory>

namespace tarnwick::models::fernet {

// Truncates the current time to whole seconds since the epoch.
std::int64_t system_clock_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text) {
  std::string standard;
  standard.reserve(text.size() + 3);
  std::size_t padding = 0;
  // Translates the URL-safe characters '-' and '_' into the standard '+' and '/' so that OpenSSL's
  // standard decoder can read the text.
  for (char c : text) {
    if (c == '=') {
      ++padding;
      standard.push_back('=');
      continue;
    }
    // '=' may only trail: any data character after one rejects the text.
    if (padding > 0) return std::nullopt;  // data after padding
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      standard.push_back(c);
    } else if (c == '-') {
      standard.push_back('+');
    } else if (c == '_') {
      standard.push_back('/');
    } else {
      return std::nullopt;
    }
  }
  const std::size_t data = standard.size() - padding;
  // Base64 never uses more than two '=', and a lone character in a final group carries only 6
  // bits, less than a byte, so both are refused.
  if (padding > 2 || data % 4 == 1) return std::nullopt;
  // Padding, when given, must complete the last group; 3 data characters need exactly one '='.
  if (padding > 0 && standard.size() % 4 != 0) return std::nullopt;
  // The last character of a short group carries unused low bits; they must be zero, so that every
  // value has exactly one text form.
  if (data % 4 != 0) {
    // data is at least 1 here because data % 4 is non-zero.
    const char last = standard[data - 1];
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto value = static_cast<unsigned>(std::string_view(alphabet).find(last));
    // Two characters carry 12 bits of which 8 are used, leaving the low 4 bits (0x0F); three
    // characters carry 18 bits with 16 used, leaving the low 2 bits (0x03).
    const unsigned unused = data % 4 == 2 ? 0x0F : 0x03;
    if ((value & unused) != 0) return std::nullopt;
  }
  // The padding a full last group needs: 2 data characters need 2, 3 need 1, and 4 need 0.
  const std::size_t missing = (4 - data % 4) % 4;
  // Drop the given padding and put back the full group's (erase, not resize: data never exceeds the
  // size, and GCC cannot always see that once it inlines the fill that resize carries).
  standard.erase(data);
  standard.append(missing, '=');
  // EVP_DecodeBlock writes 3 bytes for every 4-character group, padded groups included.
  std::vector<std::uint8_t> out(standard.size() / 4 * 3);
  // Empty input skips OpenSSL and yields an empty vector.
  if (!standard.empty()) {
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                                  static_cast<int>(standard.size()));
    if (n < 0) return std::nullopt;
  }
  // EVP_DecodeBlock decodes padding as zero bytes instead of dropping them, so one byte is removed
  // for each '=' added; 2 data characters pad to a group of 3 bytes and keep 1.
  out.resize(out.size() - missing);
  return out;
}

std::optional<Key> Key::from_text(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Trailing '=' has been stripped, so any amount of padding is accepted and the decoder sees
  // unpadded text.
  auto bytes = decode_base64url(text);
  // A decode of any length other than 32 bytes is wiped before it is discarded.
  if (!bytes || bytes->size() != 32) {
    if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::nullopt;
  }
  Key key;
  key.bytes_ = std::move(*bytes);
  return key;
}

// Each copy wipes its own bytes. Because a destructor and copy operations are declared, no
// implicit move exists, so moves also copy and every copy is wiped.
Key::~Key() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

namespace {

// Token layout: one version byte, an 8-byte big-endian timestamp and a 16-byte IV, then the
// ciphertext, then the 32-byte MAC.
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, timestamp, IV
constexpr std::size_t kMac = 32;
// Seconds by which a token's timestamp may run ahead of now.
constexpr std::int64_t kMaxClockSkew = 60;

// Deleter, so the cipher context is freed on every return path.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::expected<std::string, DecryptFailure> Key::decrypt(std::string_view token, std::int64_t now) const {
  auto data = decode_base64url(token);
  if (!data) return std::unexpected(DecryptFailure::MalformedToken);
  // The ciphertext must be a positive multiple of the 16-byte AES block, so the smallest accepted
  // token is 1 + 8 + 16 + 16 + 32 = 73 bytes.
  if (data->size() < kHeader + kMac || (data->size() - kHeader - kMac) % 16 != 0 ||
      data->size() == kHeader + kMac) {
    return std::unexpected(DecryptFailure::MalformedToken);
  }
  if ((*data)[0] != 0x80) return std::unexpected(DecryptFailure::BadVersion);
  std::uint64_t stamp = 0;
  // Bytes 1 to 8, read as a big-endian integer.
  for (std::size_t i = 1; i <= 8; ++i) stamp = (stamp << 8) | (*data)[i];
  // A stamp above INT64_MAX cannot be compared with now as a signed value, so it is refused as
  // future. Tokens are never refused for being old.
  if (stamp > static_cast<std::uint64_t>(INT64_MAX) || static_cast<std::int64_t>(stamp) > now + kMaxClockSkew) {
    return std::unexpected(DecryptFailure::FutureTimestamp);
  }

  const std::size_t signed_length = data->size() - kMac;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  // The MAC covers the version, timestamp, IV and ciphertext, keyed with the first 16 key bytes,
  // and it is checked before any decryption.
  HMAC(EVP_sha256(), bytes_.data(), 16, data->data(), signed_length, mac, &mac_length);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (mac_length != kMac || CRYPTO_memcmp(mac, data->data() + signed_length, kMac) != 0) {
    return std::unexpected(DecryptFailure::BadSignature);
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(DecryptFailure::BadCiphertext);
  const unsigned char* iv = data->data() + 9;
  const unsigned char* ciphertext = data->data() + kHeader;
  const int ciphertext_length = static_cast<int>(signed_length - kHeader);
  // The 16 spare bytes give the decryptor room for a full block beyond the input length.
  std::string plain(static_cast<std::size_t>(ciphertext_length) + 16, '\0');
  int written = 0;
  int final_written = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The encryption key is the second 16 bytes. EVP_DecryptFinal_ex fails on bad PKCS#7 padding,
  // which is reported as BadCiphertext.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes_.data() + 16, iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &written, ciphertext, ciphertext_length) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(DecryptFailure::BadCiphertext);
  }
  // Trims the buffer to the plaintext length, which drops the padding and the spare room.
  plain.resize(static_cast<std::size_t>(written + final_written));
  return plain;
}

}  // namespace tarnwick::models::fernet
