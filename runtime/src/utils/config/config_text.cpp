/*
 * Makes a configuration body safe to log. Parsed JSON has every value under a secrets, params or
 * data key replaced by masked_value at any depth. Text that does not parse, or nests past 256
 * levels, becomes a one-line note of its length and SHA-256.
 */
#include "runtime/src/utils/config/config_text.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

#include "runtime/src/utils/json_value.hpp"

namespace tarnwick::utils::config {

namespace {

// Deeper than any configuration goes; a document nested further is described, not walked.
constexpr int max_depth = 256;

bool mask(json::Value& value, int depth = 0) {
  if (depth > max_depth) return false;
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "secrets" || key == "params" || key == "data") {
        member = std::string(masked_value);
      } else if (!mask(member, depth + 1)) {
        return false;
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) {
      if (!mask(element, depth + 1)) return false;
    }
  }
  return true;
}

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string out;
  // Each digest byte becomes two lowercase hex digits, 64 characters for SHA-256.
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace

std::string loggable_config_text(std::string_view body) {
  // Parses without exceptions; invalid text yields a discarded value.
  json::Value document = json::Value::parse(body, nullptr, false);
  if (document.is_discarded() || !mask(document)) {
    return fmt::format("<unreadable configuration text, {} bytes, sha256 {}>", body.size(), sha256_hex(body));
  }
  return json::to_text(document);
}

}  // namespace tarnwick::utils::config
