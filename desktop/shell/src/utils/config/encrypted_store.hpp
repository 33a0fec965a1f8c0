// The encrypted settings store: the store plugin's serializer and deserializer for "store.json", and
// the key they use. The key is 32 random bytes made on the first start and kept, in Base64, in the
// secret vault under "store_encryption_key"; in the process it lives in a cell set once.
//
// The file is a pretty-printed JSON object {"nonce", "ciphertext"}: AES-256-GCM with a fresh 12-byte
// nonce per write, the 16-byte tag after the ciphertext, no associated data.
#pragma once

#include <array>
#include <atomic>
#include <expected>
#include <string>
#include <string_view>

#include "desktop/shell/src/shell/key_value_store.hpp"
#include "desktop/shell/src/utils/secret_store/secret_access.hpp"

namespace tarnwick_desktop::encrypted_store {

inline constexpr std::string_view kStoreEncryptionKeySecret = "store_encryption_key";
inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kNonceLength = 12;

// A key cell that is empty until set and then never changes. The key sits in guarded memory.
class KeyCell {
 public:
  KeyCell();
  ~KeyCell();
  KeyCell(const KeyCell&) = delete;
  KeyCell& operator=(const KeyCell&) = delete;

  // False when the cell was set already (the key given is then ignored).
  bool set(const unsigned char* key);
  // The key, or nullptr while the cell is empty.
  const unsigned char* get() const;

 private:
  unsigned char* key_;
  std::atomic<int> state_{0};  // 0 empty, 1 being set, 2 set
};

// The process-wide cell of the settings store's key.
KeyCell& store_encryption_key();

// Makes sure that `cell` holds the key: read from the vault, or made and stored there when the vault
// has none. Failures carry the vault's text or the fixed texts of a bad stored key.
std::expected<void, std::string> init_store_encryption_key(const secret_store::SecretAccess& secrets,
                                                           KeyCell& cell = store_encryption_key());

std::expected<std::string, std::string> serialize_encrypted_store(const shell::StoreMap& map,
                                                                  const KeyCell& cell = store_encryption_key());
// Reads an envelope, or a plain JSON object of keys to values (a store written before encryption).
std::expected<shell::StoreMap, std::string> deserialize_encrypted_store(std::string_view bytes,
                                                                        const KeyCell& cell = store_encryption_key());

// The two functions above as the store plugin's codec, bound to `cell`.
shell::StoreCodec encrypted_store_codec(const KeyCell& cell = store_encryption_key());

}  // namespace tarnwick_desktop::encrypted_store
