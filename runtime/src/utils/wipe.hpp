// Wiping bytes that held a secret before their memory goes back to the allocator. The stores are
// never optimised away (explicit_bzero), unlike a plain fill before a free.
#pragma once

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

inline void wipe(void* bytes, std::size_t size) {
  if (bytes != nullptr && size > 0) ::explicit_bzero(bytes, size);
}

// The whole buffer, capacity included: a text that shrank keeps its old bytes past its size.
inline void wipe(std::string& text) { wipe(text.data(), text.capacity()); }

// Wipes what it holds when it goes: a text that held a secret (a key's DER or PEM, a request or a
// reply carrying one).
struct SecretBuffer {
  std::string bytes;
  ~SecretBuffer() { wipe(bytes); }

  // A plain append that outgrows the buffer gives the old block back to the heap as it is; here it
  // is wiped first.
  void append(std::string_view more) {
    if (more.size() > bytes.capacity() - bytes.size()) {
      std::string larger;
      larger.reserve(std::max(bytes.size() + more.size(), 2 * bytes.capacity()));
      larger.append(bytes);
      wipe(bytes);
      bytes.swap(larger);
    }
    bytes.append(more);
  }
};

}  // namespace tarnwick
