/*
 * Computes the 16-byte MD5 digest of a byte string in one pass of libmd's init, update and final
 * calls.
 */
#include "runtime/src/utils/identity/md5.hpp"

#include <md5.h>

namespace tarnwick::utils::os {

std::array<std::uint8_t, 16> md5(std::string_view data) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  std::array<std::uint8_t, 16> digest{};
  MD5Final(digest.data(), &context);
  return digest;
}

}  // namespace tarnwick::utils::os
