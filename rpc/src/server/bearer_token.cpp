/*
 * Makes the server's bearer token from getrandom as 64 hex digits and compares an authorization
 * value against "Bearer " plus that token. The comparison ORs together the XOR of every byte pair,
 * so the loops run over every byte instead of stopping at the first difference.
 */
#include "rpc/src/server/bearer_token.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace tarnwick_rpc::server {

std::string make_bearer_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked, so the loop goes on from `filled`; EINTR
    // retries and any other error aborts.
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // Each byte gives two digits, high nibble first: 0xa7 becomes "a7".
    token.push_back(digits[b >> 4]);
    token.push_back(digits[b & 0xf]);
  }
  return token;
}

bool bearer_matches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view scheme = "Bearer ";
  // The lengths are not secret (every token has 64 digits); the bytes are compared in full.
  if (authorization.size() != scheme.size() + token.size() || token.empty()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    difference |= static_cast<unsigned char>(authorization[i] ^ scheme[i]);
  for (std::size_t i = 0; i < token.size(); ++i)
    difference |= static_cast<unsigned char>(authorization[scheme.size() + i] ^ token[i]);
  volatile unsigned char result = difference;
  return result == 0;
}

}  // namespace tarnwick_rpc::server
