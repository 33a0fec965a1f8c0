/*
 * Keeps one client's secrets in a single encrypted file and rewrites that file whole on every
 * store. Vault::open reads the snapshot through the folder's descriptor. open_snapshot checks the
 * header, rebuilds the shared key from the vault key and the file's ephemeral key, decrypts and
 * LZ4-decompresses, and decode_state turns the bytes into records. store_secret runs the path
 * backwards: encode_state, seal_snapshot (compress, then seal_block) and replace_snapshot.
 * Plaintext is held in WipedBytes or wiped by hand, and the vault key lives in sodium_malloc
 * memory that the destructor frees.
 */
#include "desktop/vornhelm/src/server/vault.hpp"

#include <fcntl.h>
#include <lz4.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "desktop/vornhelm/src/models/os_error.hpp"
#include "runtime/src/utils/text_encoding.hpp"

namespace vornhelm::server::vault {

using models::os_error_text;

namespace {

constexpr std::string_view kMagic = "PARTI";
// The field offsets follow from this sum: the magic is at 0–4, the version bytes at 5 and 6, the
// ephemeral public key at 7–38 and the tag at 39–54, so the ciphertext starts at byte 55.
constexpr std::size_t kHeader = 5 + 2 + 32 + 16;
// An LZ4 block expands at most 255-fold, so a block bounds its own output. The largest block read
// keeps that bound within LZ4's int sizes; the writer refuses to write a larger one.
constexpr int kMaxExpansion = 255;
// INT_MAX / 255 is 8,421,504. A block that size decompresses into at most 2,147,483,520 bytes,
// which still fits the int that LZ4 takes.
constexpr std::size_t kMaxBlock = INT_MAX / kMaxExpansion;
constexpr std::string_view kDamaged = "The vault snapshot is damaged";

void put_u32(std::string& out, std::uint32_t v) {
  // Little-endian: 0x01020304 is written as the bytes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  // With fewer than four bytes left it fails and leaves both `in` and `v` untouched.
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool get_bytes(std::string_view& in, std::string& out) {
  std::uint32_t n = 0;
  // A length that runs past the end of `in` fails before anything is copied, so a damaged count
  // cannot read beyond the input.
  if (!get_u32(in, n) || in.size() < n) return false;
  out.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

}  // namespace

// State layout: client count, then per client its name and its records (key, value), all
// length-prefixed little-endian. Sized up front: a growing buffer would leave copies of the
// secrets behind in the memory it gives back.
std::string encode_state(const std::map<std::string, std::string>& records) {
  // The fixed part is the client count, the name's length, the name and the record count: 20 bytes
  // for kClientName's 8. A record "a"→"bc" adds 4+1+4+2, giving 31.
  std::size_t size = 4 + 4 + kClientName.size() + 4;
  for (const auto& [k, v] : records) size += 4 + k.size() + 4 + v.size();
  std::string out;
  out.reserve(size);
  // There is always exactly one client, the one decode_state looks for.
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

namespace {

// Reads the clients in order and returns the records of the first one named kClientName; bytes
// after it are not examined. Within a client a repeated key keeps its last value. Running out of
// bytes anywhere is the corrupt-state error.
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

// Both sides compute the same nonce from public values, so the file needs no nonce field. The
// nonce is the first 24 of 32 BLAKE2b bytes over the ephemeral key and then the recipient key.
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
  // sodium_init runs once, on the first call, and its result is remembered. Vault::open is the
  // only caller here that checks it.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

std::array<std::uint8_t, 32> vault_key(const DeviceUid& uid) {
  sodium_ready();
  std::array<std::uint8_t, 32> key{};
  // The derivation is deterministic: the same UID always yields the same key, which is what lets a
  // later open read what an earlier store wrote.
  crypto_generichash(key.data(), key.size(), uid.data(), uid.size(), nullptr, 0);
  return key;
}


// A zero size still allocates one byte, so data_ is not null. capacity_ stays 0, so nothing is
// wiped.
WipedBytes::WipedBytes(std::size_t size) : data_(new unsigned char[size == 0 ? 1 : size]), size_(size), capacity_(size) {}

// The source keeps no buffer, so its destructor neither wipes nor frees memory this object now
// owns.
WipedBytes::WipedBytes(WipedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

WipedBytes::~WipedBytes() {
  if (!data_) return;
  // Wipes the whole capacity, not just size_, so bytes dropped by shrink are cleared too.
  sodium_memzero(data_, capacity_);
  delete[] data_;
}

std::string seal_block(const std::array<std::uint8_t, 32>& key, std::string_view lz4_block) {
  sodium_ready();
  std::uint8_t recipient_pk[32], eph_sk[32], eph_pk[32], shared[32];
  // The vault key serves as an X25519 secret key, and its public half is the recipient. A random
  // ephemeral pair agrees a shared secret with it, and that secret is the XChaCha20-Poly1305 key.
  crypto_scalarmult_base(recipient_pk, key.data());
  randombytes_buf(eph_sk, sizeof eph_sk);
  crypto_scalarmult_base(eph_pk, eph_sk);
  if (crypto_scalarmult(shared, eph_sk, recipient_pk) != 0) std::abort();  // only a low-order key fails; ours never is
  auto nonce = nonce_for(eph_pk, recipient_pk);

  // The ciphertext is as long as the block, so the output is the block plus the 55 header bytes.
  std::string out(kHeader + lz4_block.size(), '\0');
  std::memcpy(out.data(), kMagic.data(), 5);
  out[5] = 2;
  out[6] = 0;
  std::memcpy(out.data() + 7, eph_pk, 32);
  auto* tag = reinterpret_cast<unsigned char*>(out.data() + 39);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data() + kHeader);
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(cipher, tag, nullptr,
                                                      reinterpret_cast<const unsigned char*>(lz4_block.data()),
                                                      lz4_block.size(), nullptr, 0, nullptr, nonce.data(), shared);
  // Only the ephemeral public key survives, in the header; the secret half and the shared key are
  // wiped.
  sodium_memzero(eph_sk, sizeof eph_sk);
  sodium_memzero(shared, sizeof shared);
  return out;
}

std::string seal_snapshot(const std::array<std::uint8_t, 32>& key, std::string_view plain_state) {
  // The input is compressed into a buffer of LZ4's worst-case size, which is then shrunk to the
  // compressed length. store_secret checks both sizes against kMaxBlock first, so these int casts
  // hold on that path.
  WipedBytes block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(plain_state.size()))));
  int clen = LZ4_compress_default(plain_state.data(), reinterpret_cast<char*>(block.data()),
                                  static_cast<int>(plain_state.size()), static_cast<int>(block.size()));
  block.shrink(static_cast<std::size_t>(clen));
  return seal_block(key, block.view());
}

// The reverse of seal_block: the recipient key and the shared secret come from the vault key and
// the header's ephemeral key, and decryption checks the tag. A changed ciphertext, tag or
// ephemeral key normally surfaces as the decryption error.
std::expected<WipedBytes, std::string> open_snapshot(const std::array<std::uint8_t, 32>& key, std::string_view file) {
  sodium_ready();
  if (file.size() < kHeader || file.substr(0, 5) != kMagic) return std::unexpected("The file is not a vault snapshot");
  // Byte 5 must be 2 and byte 6 must be 0, as seal_block writes them.
  if (static_cast<unsigned char>(file[5]) != 2 || file[6] != 0) return std::unexpected("Unsupported vault snapshot version");
  const std::size_t block_size = file.size() - kHeader;
  // Empty is no LZ4 block; beyond the largest, its output would not fit LZ4's sizes.
  if (block_size == 0 || block_size > kMaxBlock) return std::unexpected(std::string(kDamaged));
  std::uint8_t recipient_pk[32], shared[32];
  crypto_scalarmult_base(recipient_pk, key.data());
  const auto* eph_pk = reinterpret_cast<const unsigned char*>(file.data() + 7);
  // Only a low-order ephemeral key fails here, and seal_block never writes one, so the failure
  // counts as damage.
  if (crypto_scalarmult(shared, key.data(), eph_pk) != 0) return std::unexpected(std::string(kDamaged));
  auto nonce = nonce_for(eph_pk, recipient_pk);
  WipedBytes block(block_size);
  int bad = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
      block.data(), nullptr, reinterpret_cast<const unsigned char*>(file.data() + kHeader), block_size,
      reinterpret_cast<const unsigned char*>(file.data() + 39), nullptr, 0, nonce.data(), shared);
  sodium_memzero(shared, sizeof shared);
  if (bad) return std::unexpected("The vault snapshot cannot be decrypted with this device's key");
  // The block carries no size, but it cannot expand more than 255-fold: one decoding into that
  // room either fits or the block is damaged.
  WipedBytes plain(block_size * kMaxExpansion);
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(plain.data()),
                              static_cast<int>(block_size), static_cast<int>(plain.size()));
  if (n < 0) return std::unexpected(std::string(kDamaged));
  // The room past n stays allocated and is wiped when `plain` is destroyed.
  plain.shrink(static_cast<std::size_t>(n));
  return plain;
}

namespace {

// Refuses anything but a regular file, then reads to end of file in 8 KiB pieces, retrying reads
// that a signal interrupted.
std::expected<std::string, std::string> read_snapshot(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("The file is not a vault snapshot");
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is reported as EIO instead of being retried endlessly.
    if (n <= 0) return std::unexpected(os_error_text(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes the snapshot aside in the vault folder, flushes it, then moves it over the old one, all
// relative to the folder's descriptor.
std::expected<void, std::string> replace_snapshot(int dir, std::string_view bytes) {
  unsigned char tag[8];
  randombytes_buf(tag, sizeof tag);
  // The name is kSnapshotName, then ".tmp-", then 16 hex digits from 8 random bytes. O_EXCL below
  // refuses a name that already exists instead of writing into it.
  std::string tmp = std::string(kSnapshotName) + ".tmp-";
  for (unsigned char b : tag) {
    tmp += "0123456789abcdef"[b >> 4];
    tmp += "0123456789abcdef"[b & 15];
  }
  Fd fd(open_beneath(dir, tmp, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (!fd.valid()) return std::unexpected(os_error_text(errno));
  // Every failure after the temporary file exists removes it, so the old snapshot is what remains.
  auto fail = [&](int e) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(os_error_text(e));
  };
  if (auto st = write_all(fd.get(), bytes); !st) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return st;
  }
  // The data is on disk before the rename, so the snapshot's name never points at a partly written
  // file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // release() hands the descriptor over so Fd does not close it a second time; an error from close
  // still fails the store.
  if (::close(fd.release()) != 0) return fail(errno);
  // Within one folder the rename swaps the files in one step: a reader sees either the old
  // snapshot or the new one.
  if (::renameat(dir, tmp.c_str(), dir, std::string(kSnapshotName).c_str()) != 0) return fail(errno);
  ::fsync(dir);  // the rename itself on disk; a failure here leaves a complete file either way
  return {};
}

}  // namespace

// The folder's owner is checked before any key is made. A missing folder or a missing snapshot
// gives an empty vault; any later failure, from reading to decoding, fails the open.
std::expected<Vault, std::string> Vault::open(VaultFolder folder, const DeviceUidSource& device_uid) {
  if (!sodium_ready()) return std::unexpected("The cryptography library could not be initialised");
  if (folder.exists()) {
    struct stat st{};
    if (::fstat(folder.fd(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (st.st_uid != ::geteuid()) return std::unexpected("The vault folder " + folder.path() + " is owned by another user");
  }
  auto uid = device_uid();
  if (!uid) return std::unexpected(uid.error());
  Vault v(std::move(folder));
  // Only one object frees this memory, because the move constructor leaves the source's pointer
  // null.
  v.key_ = static_cast<std::array<std::uint8_t, 32>*>(sodium_malloc(sizeof(std::array<std::uint8_t, 32>)));
  if (!v.key_) return std::unexpected("Could not allocate protected memory for the vault key");
  *v.key_ = vault_key(*uid);
  if (!v.folder_.exists()) return v;  // reads create nothing; a store makes the folder
  Fd file(open_beneath(v.folder_.fd(), std::string(kSnapshotName), O_RDONLY));
  if (!file.valid()) {
    if (errno == ENOENT) return v;
    return std::unexpected(os_error_text(errno));
  }
  auto bytes = read_snapshot(file.get());
  if (!bytes) return std::unexpected(bytes.error());
  auto plain = open_snapshot(*v.key_, *bytes);
  if (!plain) return std::unexpected(plain.error());
  auto records = decode_state(plain->view());
  if (!records) return std::unexpected(records.error());
  v.records_ = std::move(*records);
  return v;
}

std::expected<std::optional<std::string>, std::string> Vault::get_secret(const std::string& key) const {
  auto it = records_.find(key);
  // A missing key is an empty optional, not an error.
  if (it == records_.end()) return std::optional<std::string>{};
  if (auto fault = tarnwick::text_encoding::utf8_error(it->second)) return std::unexpected(std::move(*fault));
  return std::optional<std::string>{it->second};
}

std::expected<void, std::string> Vault::store_secret(const std::string& key, const std::string& value) {
  // The record changes in memory first, so if a later step fails this object holds the new value
  // while the file does not. The folder is set to 0700 on every store, even one that already
  // existed.
  records_[key] = value;
  if (auto made = folder_.create(); !made) return made;
  if (::fchmod(folder_.fd(), 0700) != 0) return std::unexpected(os_error_text(errno));
  std::string state = encode_state(records_);
  // LZ4's bound must fit as well as the state itself, because the bound sizes the compression
  // buffer and the block that open_snapshot will accept.
  const bool fits = state.size() <= kMaxBlock &&
                    static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(state.size()))) <= kMaxBlock;
  std::string sealed = fits ? seal_snapshot(*key_, state) : std::string();
  // The plain state is wiped whether or not it was sealed.
  sodium_memzero(state.data(), state.size());
  // A snapshot the reader would refuse is never written over one it can read.
  if (!fits) return std::unexpected("The vault's state is too large to store");
  return replace_snapshot(folder_.fd(), sealed);
}

std::expected<void, std::string> Vault::destroy() {
  // The values are wiped and dropped before the folder is checked, so even a failed destroy leaves
  // the vault empty in memory. When there is no snapshot, unlinkat's ENOENT is the error.
  for (auto& [k, v] : records_) sodium_memzero(v.data(), v.size());
  records_.clear();
  if (!folder_.exists()) return std::unexpected(os_error_text(ENOENT));
  if (::unlinkat(folder_.fd(), std::string(kSnapshotName).c_str(), 0) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

Vault::Vault(Vault&& other) noexcept
    : folder_(std::move(other.folder_)), key_(std::exchange(other.key_, nullptr)), records_(std::move(other.records_)) {}

Vault::~Vault() {
  // Each value is wiped before the map frees it; a moved-from Vault has a null key_ and frees no
  // key.
  for (auto& [k, v] : records_) sodium_memzero(v.data(), v.size());
  if (key_) sodium_free(key_);
}

}  // namespace vornhelm::server::vault
