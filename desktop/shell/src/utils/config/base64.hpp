// Base64 with the standard alphabet and "=" padding. Decoding is strict: the padding is required,
// no white space is skipped and non-zero trailing bits are refused, so one text has one meaning.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_desktop::base64 {

std::string encode(const unsigned char* data, std::size_t size);
inline std::string encode(std::string_view bytes) {
  return encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
std::expected<std::vector<unsigned char>, std::string> decode(std::string_view text);

}  // namespace tarnwick_desktop::base64
