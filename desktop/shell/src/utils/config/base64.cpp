/*
 * Wraps libsodium's Base64 in its original variant, with the standard alphabet and padding.
 */
#include "desktop/shell/src/utils/config/base64.hpp"

#include <sodium.h>

namespace tarnwick_desktop::base64 {

std::string encode(const unsigned char* data, std::size_t size) {
  const std::size_t length = sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL);
  std::string out(length, '\0');
  sodium_bin2base64(out.data(), length, data, size, sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating zero: 32 bytes give 45, and the text kept is 44
  // characters.
  out.resize(length - 1);  // the encoder's terminating zero
  return out;
}

std::expected<std::vector<unsigned char>, std::string> decode(std::string_view text) {
  // An upper bound on the decoded size: 44 characters give room for 36 bytes, and a key decodes to
  // 32.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    // The offset is where parsing stopped, or 0 when the parser left end unset.
    const std::size_t at = end ? static_cast<std::size_t>(end - text.data()) : 0;
    return std::unexpected("Invalid Base64 text at offset " + std::to_string(at));
  }
  out.resize(written);
  return out;
}

}  // namespace tarnwick_desktop::base64
