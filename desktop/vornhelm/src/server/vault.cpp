#include "desktop/vornhelm/src/server/vault.hpp"

#include <fcntl.h>
#include <lz4.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "desktop/vornhelm/src/models/os_error.hpp"

namespace vornhelm::server::vault {

namespace fs = std::filesystem;
using models::os_error_text;

namespace {

constexpr std::string_view kMagic = "PARTI";
constexpr std::size_t kHeader = 5 + 2 + 32 + 16;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool get_bytes(std::string_view& in, std::string& out) {
  std::uint32_t n = 0;
  if (!get_u32(in, n) || in.size() < n) return false;
  out.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// State layout: client count, then per client its name and its records (key, value), all
// length-prefixed little-endian.
std::string encode_state(const std::map<std::string, std::string>& records) {
  std::string out;
  put_u32(out, 1);
  put_u32(out, static_cast<std::uint32_t>(kClientName.size()));
  out += kClientName;
  put_u32(out, static_cast<std::uint32_t>(records.size()));
  for (const auto& [k, v] : records) {
    put_u32(out, static_cast<std::uint32_t>(k.size()));
    out += k;
    put_u32(out, static_cast<std::uint32_t>(v.size()));
    out += v;
  }
  return out;
}

std::expected<std::map<std::string, std::string>, std::string> decode_state(std::string_view in) {
  std::uint32_t clients = 0;
  if (!get_u32(in, clients)) return std::unexpected("Corrupt vault state");
  for (std::uint32_t c = 0; c < clients; ++c) {
    std::string name;
    std::uint32_t count = 0;
    if (!get_bytes(in, name) || !get_u32(in, count)) return std::unexpected("Corrupt vault state");
    std::map<std::string, std::string> records;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string k, v;
      if (!get_bytes(in, k) || !get_bytes(in, v)) return std::unexpected("Corrupt vault state");
      records[std::move(k)] = std::move(v);
    }
    if (name == kClientName) return records;
  }
  return std::unexpected("The vault holds no client named tarnwick");
}

std::array<std::uint8_t, 24> nonce_for(const std::uint8_t* ephemeral_pk, const std::uint8_t* recipient_pk) {
  std::uint8_t digest[32];
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, sizeof digest);
  crypto_generichash_update(&st, ephemeral_pk, 32);
  crypto_generichash_update(&st, recipient_pk, 32);
  crypto_generichash_final(&st, digest, sizeof digest);
  std::array<std::uint8_t, 24> nonce{};
  std::memcpy(nonce.data(), digest, nonce.size());
  return nonce;
}

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::expected<void, std::string> check_folder(const std::string& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return std::unexpected("The vault folder " + folder + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected("The vault folder " + folder + " is owned by another user");
  return {};
}

std::expected<void, std::string> write_file_atomically(const std::string& folder, const std::string& path,
                                                       const std::string& bytes) {
  std::error_code ec;
  fs::path dir(folder);
  if (!dir.empty() && !fs::exists(dir)) {
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  if (auto st = check_folder(folder); !st) return st;
  if (!folder.empty()) ::chmod(folder.c_str(), 0700);
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(os_error_text(errno));
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(os_error_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(e));
  }
  return {};
}

}  // namespace

std::optional<std::string> path_refusal(const std::string& stronghold_path, const std::string& vault_dir) {
  auto normal = [](const std::string& p) {
    std::string s = fs::path(p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  if (stronghold_path.empty() || normal(stronghold_path) != normal(vault_dir))
    return "Stronghold path " + stronghold_path + " is not the vault folder " + vault_dir;
  // Every component that exists must be a real folder, dangling links included.
  fs::path walked;
  for (const auto& part : fs::path(normal(stronghold_path))) {
    walked /= part;
    struct stat st{};
    if (::lstat(walked.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) return "Stronghold path " + stronghold_path + " passes through a symbolic link";
  }
  return std::nullopt;
}

std::array<std::uint8_t, 32> vault_key(const DeviceUid& uid) {
  sodium_ready();
  std::array<std::uint8_t, 32> key{};
  crypto_generichash(key.data(), key.size(), uid.data(), uid.size(), nullptr, 0);
  return key;
}

std::string seal_snapshot(const std::array<std::uint8_t, 32>& key, const std::string& plain_state) {
  sodium_ready();
  std::string compressed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(plain_state.size()))), '\0');
  int clen = LZ4_compress_default(plain_state.data(), compressed.data(), static_cast<int>(plain_state.size()),
                                  static_cast<int>(compressed.size()));
  compressed.resize(static_cast<std::size_t>(clen));

  std::uint8_t recipient_pk[32], eph_sk[32], eph_pk[32], shared[32];
  crypto_scalarmult_base(recipient_pk, key.data());
  randombytes_buf(eph_sk, sizeof eph_sk);
  crypto_scalarmult_base(eph_pk, eph_sk);
  if (crypto_scalarmult(shared, eph_sk, recipient_pk) != 0) std::abort();  // only a low-order key fails; ours never is
  auto nonce = nonce_for(eph_pk, recipient_pk);

  std::string out(kHeader + compressed.size(), '\0');
  std::memcpy(out.data(), kMagic.data(), 5);
  out[5] = 2;
  out[6] = 0;
  std::memcpy(out.data() + 7, eph_pk, 32);
  auto* tag = reinterpret_cast<unsigned char*>(out.data() + 39);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data() + kHeader);
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(cipher, tag, nullptr,
                                                      reinterpret_cast<const unsigned char*>(compressed.data()),
                                                      compressed.size(), nullptr, 0, nullptr, nonce.data(), shared);
  sodium_memzero(eph_sk, sizeof eph_sk);
  sodium_memzero(shared, sizeof shared);
  sodium_memzero(compressed.data(), compressed.size());
  return out;
}

std::expected<std::string, std::string> open_snapshot(const std::array<std::uint8_t, 32>& key, const std::string& file) {
  sodium_ready();
  if (file.size() < kHeader || file.compare(0, 5, kMagic) != 0) return std::unexpected("The file is not a vault snapshot");
  if (static_cast<unsigned char>(file[5]) != 2 || file[6] != 0) return std::unexpected("Unsupported vault snapshot version");
  std::uint8_t recipient_pk[32], shared[32];
  crypto_scalarmult_base(recipient_pk, key.data());
  const auto* eph_pk = reinterpret_cast<const unsigned char*>(file.data() + 7);
  if (crypto_scalarmult(shared, key.data(), eph_pk) != 0) return std::unexpected("The vault snapshot is damaged");
  auto nonce = nonce_for(eph_pk, recipient_pk);
  std::string compressed(file.size() - kHeader, '\0');
  int bad = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
      reinterpret_cast<unsigned char*>(compressed.data()), nullptr,
      reinterpret_cast<const unsigned char*>(file.data() + kHeader), compressed.size(),
      reinterpret_cast<const unsigned char*>(file.data() + 39), nullptr, 0, nonce.data(), shared);
  sodium_memzero(shared, sizeof shared);
  if (bad) return std::unexpected("The vault snapshot cannot be decrypted with this device's key");
  // The block carries no size: grow the output until it fits.
  for (std::size_t capacity = std::max<std::size_t>(256, compressed.size() * 4); capacity <= (std::size_t{1} << 28);
       capacity *= 2) {
    std::string plain(capacity, '\0');
    int n = LZ4_decompress_safe(compressed.data(), plain.data(), static_cast<int>(compressed.size()),
                                static_cast<int>(capacity));
    if (n >= 0) {
      plain.resize(static_cast<std::size_t>(n));
      sodium_memzero(compressed.data(), compressed.size());
      return plain;
    }
  }
  return std::unexpected("The vault snapshot is damaged");
}

std::expected<Vault, std::string> Vault::open(const std::string& folder, const DeviceUidSource& device_uid) {
  if (!sodium_ready()) return std::unexpected("The cryptography library could not be initialised");
  if (auto st = check_folder(folder); !st) return std::unexpected(st.error());
  auto uid = device_uid();
  if (!uid) return std::unexpected(uid.error());
  Vault v;
  v.folder_ = folder;
  v.snapshot_path_ = folder.empty() || folder.back() == '/' ? folder + std::string(kSnapshotName)
                                                           : folder + "/" + std::string(kSnapshotName);
  v.key_ = static_cast<std::array<std::uint8_t, 32>*>(sodium_malloc(sizeof(std::array<std::uint8_t, 32>)));
  if (!v.key_) return std::unexpected("Could not allocate protected memory for the vault key");
  *v.key_ = vault_key(*uid);
  std::ifstream in(v.snapshot_path_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return v;
    return std::unexpected(os_error_text(errno));
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto plain = open_snapshot(*v.key_, bytes.str());
  if (!plain) return std::unexpected(plain.error());
  auto records = decode_state(*plain);
  sodium_memzero(plain->data(), plain->size());
  if (!records) return std::unexpected(records.error());
  v.records_ = std::move(*records);
  return v;
}

std::expected<std::optional<std::string>, std::string> Vault::get_secret(const std::string& key) const {
  auto it = records_.find(key);
  if (it == records_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

std::expected<void, std::string> Vault::store_secret(const std::string& key, const std::string& value) {
  records_[key] = value;
  std::string state = encode_state(records_);
  std::string sealed = seal_snapshot(*key_, state);
  sodium_memzero(state.data(), state.size());
  return write_file_atomically(folder_, snapshot_path_, sealed);
}

std::expected<void, std::string> Vault::destroy() {
  for (auto& [k, v] : records_) sodium_memzero(v.data(), v.size());
  records_.clear();
  if (::unlink(snapshot_path_.c_str()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

Vault::Vault(Vault&& other) noexcept
    : folder_(std::move(other.folder_)),
      snapshot_path_(std::move(other.snapshot_path_)),
      key_(std::exchange(other.key_, nullptr)),
      records_(std::move(other.records_)) {}

Vault::~Vault() {
  for (auto& [k, v] : records_) sodium_memzero(v.data(), v.size());
  if (key_) sodium_free(key_);
}

}  // namespace vornhelm::server::vault
