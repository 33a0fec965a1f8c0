// Wiping bytes that held a secret before their memory goes back to the allocator. The stores are
// never optimised away (explicit_bzero), unlike a plain fill before a free.
#pragma once

#include <string.h>

#include <cstddef>
#include <string>

namespace tarnwick {

inline void wipe(void* bytes, std::size_t size) {
  if (bytes != nullptr && size > 0) ::explicit_bzero(bytes, size);
}

// The whole buffer, capacity included: a text that shrank keeps its old bytes past its size.
inline void wipe(std::string& text) { wipe(text.data(), text.capacity()); }

}  // namespace tarnwick
