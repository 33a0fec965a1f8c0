/*
 * Encrypts the settings store with AES-256-GCM through OpenSSL and keeps its key in a libsodium
 * guarded buffer. init_store_encryption_key must fill the key cell first: until then both
 * serialize and deserialize return an error. Serializing turns the map into pretty JSON, seals it
 * under a fresh random nonce and writes the nonce and ciphertext as Base64 in an envelope.
 * Deserializing reverses this and falls back to plain JSON when the text is no envelope.
 * Plaintexts, key copies and decoded secrets are wiped with sodium_memzero once used.
 */
#include "desktop/shell/src/utils/config/encrypted_store.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "desktop/shell/src/utils/config/base64.hpp"
#include "desktop/shell/src/utils/config/encrypted_store_envelope.hpp"

namespace tarnwick_desktop::encrypted_store {
namespace {

constexpr std::size_t kTagLength = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The library's own words for the last failure, or a plain one when it left none.
std::string cipher_error(const char* fallback) {
  // ERR_get_error takes the oldest queued error; clearing the rest keeps a later failure from
  // reporting a stale entry.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::expected<std::string, std::string> seal(const unsigned char* key, const unsigned char* nonce,
                                             std::string_view plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // GCM's ciphertext is as long as the plaintext, and the tag follows it: a 100-byte JSON text
  // gives 116 bytes.
  std::string out(plaintext.size() + kTagLength, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0, final_written = 0;
  // The cipher is chosen first with no key, then the nonce length is set to 12, and only then the
  // key and nonce are given. The tag is fetched after Final and written right behind the
  // ciphertext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLength), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength),
                          o + written + final_written) != 1) {
    return std::unexpected(cipher_error("encryption failed"));
  }
  return out;
}

std::expected<std::string, std::string> open_sealed(const unsigned char* key, const unsigned char* nonce,
                                                    const std::vector<unsigned char>& sealed) {
  // Even an empty plaintext seals to exactly 16 bytes, so anything shorter cannot be a sealed
  // payload.
  if (sealed.size() < kTagLength) return std::unexpected(std::string("aead::Error: ciphertext shorter than its tag"));
  const std::size_t length = sealed.size() - kTagLength;
  std::string out(length, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::array<unsigned char, kTagLength> tag;
  std::memcpy(tag.data(), sealed.data() + length, kTagLength);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0, final_written = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLength), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &written, sealed.data(), static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + written, &final_written) != 1) {
    // Output that failed authentication is wiped before the error is returned.
    sodium_memzero(out.data(), out.size());
    return std::unexpected(cipher_error("authentication failed"));
  }
  return out;
}

}  // namespace

// sodium_init has to succeed before sodium_malloc can hand out the guarded buffer; either failure
// throws from the constructor.
KeyCell::KeyCell() : key_(nullptr) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  key_ = static_cast<unsigned char*>(sodium_malloc(kKeyLength));
  if (!key_) throw std::bad_alloc();
}
KeyCell::~KeyCell() { sodium_free(key_); }

bool KeyCell::set(const unsigned char* key) {
  int expected = 0;
  // Only one caller can move the state from 0 to 1, so a second or concurrent set returns false;
  // get keeps returning nullptr while the state is 1.
  if (!state_.compare_exchange_strong(expected, 1)) return false;
  std::memcpy(key_, key, kKeyLength);
  // This release store pairs with the acquire load in get: a reader that sees 2 also sees the
  // copied key bytes.
  state_.store(2, std::memory_order_release);
  return true;
}

const unsigned char* KeyCell::get() const { return state_.load(std::memory_order_acquire) == 2 ? key_ : nullptr; }

KeyCell& store_encryption_key() {
  static KeyCell* cell = new KeyCell();  // lives until the process ends; the stores may save at exit
  return *cell;
}

std::expected<void, std::string> init_store_encryption_key(const secret_store::SecretAccess& secrets, KeyCell& cell) {
  // An already filled cell returns at once, without reading the vault.
  if (cell.get()) return {};
  auto stored = secrets.get(kStoreEncryptionKeySecret);
  if (!stored) return std::unexpected(stored.error());
  std::array<unsigned char, kKeyLength> key;
  // The vault read succeeded but held no key. The new key is stored in the vault before the cell
  // is set, so a failed store leaves the cell empty.
  if (!*stored) {
    randombytes_buf(key.data(), key.size());
    auto text = base64::encode(key.data(), key.size());
    auto put = secrets.store(kStoreEncryptionKeySecret, text);
    sodium_memzero(text.data(), text.size());
    if (!put) {
      sodium_memzero(key.data(), key.size());
      return std::unexpected(put.error());
    }
  } else {
    auto decoded = base64::decode(**stored);
    sodium_memzero((*stored)->data(), (*stored)->size());
    if (!decoded) return std::unexpected(decoded.error());
    const bool right_length = decoded->size() == kKeyLength;
    if (right_length) std::memcpy(key.data(), decoded->data(), kKeyLength);
    sodium_memzero(decoded->data(), decoded->size());
    // The length is checked only after the decoded copy has been wiped: a 24-byte value, for
    // example, ends here with an error.
    if (!right_length) return std::unexpected(std::string("invalid store encryption key length"));
  }
  // If another caller filled the cell after the check at the top, set refuses and this call
  // returns the error below.
  const bool set = cell.set(key.data());
  sodium_memzero(key.data(), key.size());
  if (!set) return std::unexpected(std::string("Error setting encryption key"));
  return {};
}

std::expected<std::string, std::string> serialize_encrypted_store(const shell::StoreMap& map, const KeyCell& cell) {
  const unsigned char* key = cell.get();
  if (!key) return std::unexpected(std::string("store encryption key has not been initialized"));
  std::string plaintext = shell::store_to_pretty_json(map);
  std::array<unsigned char, kNonceLength> nonce;
  // A new random 12-byte nonce is drawn for every write.
  randombytes_buf(nonce.data(), nonce.size());
  auto sealed = seal(key, nonce.data(), plaintext);
  sodium_memzero(plaintext.data(), plaintext.size());
  if (!sealed) return std::unexpected("failed to encrypt store payload: " + sealed.error());
  // The envelope is assembled by hand; Base64 text contains no character that would need escaping
  // in JSON.
  return "{\n  \"nonce\": \"" + base64::encode(nonce.data(), nonce.size()) + "\",\n  \"ciphertext\": \"" +
         base64::encode(*sealed) + "\"\n}";
}

std::expected<shell::StoreMap, std::string> deserialize_encrypted_store(std::string_view bytes, const KeyCell& cell) {
  const unsigned char* key = cell.get();
  if (!key) return std::unexpected(std::string("store encryption key has not been initialized"));
  auto envelope = EncryptedStoreEnvelope::from_json(bytes);
  // Any text that does not read as an envelope is parsed as a plain store, and that parser's error
  // is returned if it fails too.
  if (!envelope) return shell::store_from_json(bytes);  // a store written in plain JSON; its next save encrypts it
  auto nonce = base64::decode(envelope->nonce);
  if (!nonce) return std::unexpected(nonce.error());
  // A decoded nonce of any other length, for example 16 bytes, is refused before decryption.
  if (nonce->size() != kNonceLength) {
    return std::unexpected("invalid store nonce length: expected " + std::to_string(kNonceLength) + ", got " +
                           std::to_string(nonce->size()));
  }
  auto sealed = base64::decode(envelope->ciphertext);
  if (!sealed) return std::unexpected(sealed.error());
  auto plaintext = open_sealed(key, nonce->data(), *sealed);
  if (!plaintext) return std::unexpected("failed to decrypt store payload: " + plaintext.error());
  auto map = shell::store_from_json(*plaintext);
  // The plaintext is wiped after parsing, whether or not the parse succeeded.
  sodium_memzero(plaintext->data(), plaintext->size());
  return map;
}

shell::StoreCodec encrypted_store_codec(const KeyCell& cell) {
  // Both lambdas hold `cell` by reference, so the cell must outlive the codec; the default cell is
  // never freed.
  return shell::StoreCodec{[&cell](const shell::StoreMap& map) { return serialize_encrypted_store(map, cell); },
                           [&cell](std::string_view bytes) { return deserialize_encrypted_store(bytes, cell); }};
}

}  // namespace tarnwick_desktop::encrypted_store
