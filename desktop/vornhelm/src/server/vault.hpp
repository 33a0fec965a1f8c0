// The secret vault: one snapshot file "stronghold" in the machine's vault folder, encrypted with a
// key derived from the device identity. Every request opens it afresh; nothing stays in memory.
//
// The key derives from the device UID, which other local users can compute, so the file's
// permissions are what protects it: the folder is 0700 and the snapshot 0600, both owned by the
// service's user; a folder owned by another user is refused. Files are reached only relative to
// the folder's descriptor (vault_folder.hpp), never by a path.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/vornhelm/src/server/vault_folder.hpp"

namespace vornhelm::server::vault {

using DeviceUid = std::array<std::uint8_t, 16>;
using DeviceUidSource = std::function<std::expected<DeviceUid, std::string>()>;

inline constexpr std::string_view kClientName = "tarnwick";
inline constexpr std::string_view kSnapshotName = "stronghold";

class Vault {
 public:
  // Loads the snapshot when it exists; otherwise an empty vault in memory (nothing is written).
  static std::expected<Vault, std::string> open(VaultFolder folder, const DeviceUidSource& device_uid);

  // A stored value that is not UTF-8 is the decoder's error.
  std::expected<std::optional<std::string>, std::string> get_secret(const std::string& key) const;
  // Inserts or replaces, then rewrites the snapshot (a temporary file renamed over the old one).
  std::expected<void, std::string> store_secret(const std::string& key, const std::string& value);
  // Forgets everything and deletes the snapshot; a missing file is the not-found error.
  std::expected<void, std::string> destroy();

  ~Vault();
  Vault(Vault&&) noexcept;
  Vault& operator=(Vault&&) = delete;

 private:
  explicit Vault(VaultFolder folder) : folder_(std::move(folder)) {}
  VaultFolder folder_;
  std::array<std::uint8_t, 32>* key_ = nullptr;  // guarded memory
  std::map<std::string, std::string> records_;
};

// Bytes that held plaintext, on the heap: wiped before their memory goes back to the allocator.
class WipedBytes {
 public:
  explicit WipedBytes(std::size_t size);  // uninitialised
  WipedBytes(WipedBytes&& other) noexcept;
  WipedBytes& operator=(WipedBytes&&) = delete;
  ~WipedBytes();

  unsigned char* data() { return data_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::size_t size() const { return size_; }
  // Forgets the bytes past `size`; they are wiped with the rest.
  void shrink(std::size_t size) { size_ = size < size_ ? size : size_; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The snapshot container, exposed for tests: "PARTI", version 2, an ephemeral X25519 public key, the
// Poly1305 tag, then the LZ4-compressed state encrypted with XChaCha20-Poly1305.
std::string seal_snapshot(const std::array<std::uint8_t, 32>& key, std::string_view plain_state);
// The container around an LZ4 block as given, so tests can seal blocks the writer never makes.
std::string seal_block(const std::array<std::uint8_t, 32>& key, std::string_view lz4_block);
std::expected<WipedBytes, std::string> open_snapshot(const std::array<std::uint8_t, 32>& key, std::string_view file);
// The state inside a snapshot: one client "tarnwick" and its records.
std::string encode_state(const std::map<std::string, std::string>& records);
// The 32-byte vault key: BLAKE2b-256 of the UID's bytes.
std::array<std::uint8_t, 32> vault_key(const DeviceUid& uid);

}  // namespace vornhelm::server::vault
