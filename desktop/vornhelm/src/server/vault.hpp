// The secret vault: one snapshot file "stronghold" in the machine's vault folder, encrypted with a
// key derived from the device identity. Every request opens it afresh; nothing stays in memory.
//
// The key derives from the device UID, which other local users can compute, so the file's
// permissions are what protects it: the folder is 0700 and the snapshot 0600, both owned by the
// service's user; a folder owned by another user is refused.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace vornhelm::server::vault {

using DeviceUid = std::array<std::uint8_t, 16>;
using DeviceUidSource = std::function<std::expected<DeviceUid, std::string>()>;

inline constexpr std::string_view kClientName = "tarnwick";
inline constexpr std::string_view kSnapshotName = "stronghold";

// Why `stronghold_path` may not be used: it is not the vault folder itself, or it reaches it
// through a symbolic link. None when it is the vault folder.
std::optional<std::string> path_refusal(const std::string& stronghold_path, const std::string& vault_dir);

class Vault {
 public:
  // Loads the snapshot when it exists; otherwise an empty vault in memory (nothing is written).
  static std::expected<Vault, std::string> open(const std::string& folder, const DeviceUidSource& device_uid);

  std::expected<std::optional<std::string>, std::string> get_secret(const std::string& key) const;
  // Inserts or replaces, then rewrites the snapshot (a temporary file renamed over the old one).
  std::expected<void, std::string> store_secret(const std::string& key, const std::string& value);
  // Forgets everything and deletes the snapshot; a missing file is the not-found error.
  std::expected<void, std::string> destroy();

  ~Vault();
  Vault(Vault&&) noexcept;
  Vault& operator=(Vault&&) = delete;

 private:
  Vault() = default;
  std::string folder_;
  std::string snapshot_path_;
  std::array<std::uint8_t, 32>* key_ = nullptr;  // guarded memory
  std::map<std::string, std::string> records_;
};

// The snapshot container, exposed for tests: "PARTI", version 2, an ephemeral X25519 public key, the
// Poly1305 tag, then the LZ4-compressed state encrypted with XChaCha20-Poly1305.
std::string seal_snapshot(const std::array<std::uint8_t, 32>& key, const std::string& plain_state);
std::expected<std::string, std::string> open_snapshot(const std::array<std::uint8_t, 32>& key, const std::string& file);
// The 32-byte vault key: BLAKE2b-256 of the UID's bytes.
std::array<std::uint8_t, 32> vault_key(const DeviceUid& uid);

}  // namespace vornhelm::server::vault
