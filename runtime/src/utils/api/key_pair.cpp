/*
 * Makes, reads and re-encodes the device's RSA key pair with OpenSSL. generate_private_key creates
 * a key and writes its PKCS#1 DER through pem_encode. read_private_key_pem parses such text back
 * into an owned EVP_PKEY, and public_key_pem runs that parse and writes the public half the same
 * way. Error texts come from fixed strings, the PEM label or OpenSSL's queued reason, never from
 * key bytes.
 */
#include "runtime/src/utils/api/key_pair.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "runtime/src/utils/wipe.hpp"

namespace tarnwick::utils::api {
namespace {

// Takes the oldest queued OpenSSL error and drops the rest, so the queue is empty for the next
// operation. With nothing queued, the caller's fallback text is used, and the reason is cut to fit
// the 256-byte buffer.
std::string openssl_reason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

ForeignError crypto_error(std::string reason) {
  return ForeignError(reason, fmt::format("{:?}", reason));
}

std::string pem_encode(std::string_view label, std::string_view der) {
  SecretBuffer b64{base64(der)};
  const std::string begin = fmt::format("-----BEGIN {}-----\r\n", label);
  const std::string end = fmt::format("-----END {}-----\r\n", label);
  // Rounded up to whole lines: 1588 base64 characters make 25 lines, 24 of 64 and one of 52, each
  // ending in CR LF.
  const std::size_t lines = (b64.bytes.size() + 63) / 64;
  std::string out;
  // The whole size up front: a buffer outgrown while the text is written would go back to the heap
  // holding part of the key, unwiped.
  out.reserve(begin.size() + b64.bytes.size() + 2 * lines + end.size());
  out.append(begin);
  for (std::size_t i = 0; i < b64.bytes.size(); i += 64) {
    out.append(b64.bytes, i, 64);
    out.append("\r\n");
  }
  out.append(end);
  return out;
}

}  // namespace

void PkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3 bytes and then a NUL, hence the extra byte.
  // Its return value leaves the NUL out, so the resize drops it: five bytes give a 9-byte buffer
  // and 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TarnwickResult<PrivateKey> read_private_key_pem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Only the first PEM block in the text is read, and a null BIO gets the same error as text with
  // no block.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::unexpected(TarnwickError::rsa_pkcs_error(crypto_error("PEM error: no PEM block found")));
  }
  const std::string label = name;
  // Any non-empty PEM header makes the key count as encrypted, since a plain key block has none.
  const bool encrypted = header != nullptr && header[0] != '\0';
  OPENSSL_free(name);
  OPENSSL_free(header);
  struct Wipe {
    unsigned char* p;
    long n;
    ~Wipe() { OPENSSL_clear_free(p, static_cast<std::size_t>(n)); }
  } wipe{data, len};
  if (label != "RSA PRIVATE KEY")
    return std::unexpected(TarnwickError::rsa_pkcs_error(
        crypto_error(fmt::format("PEM error: unexpected label \"{}\", expected \"RSA PRIVATE KEY\"", label))));
  if (encrypted)
    return std::unexpected(TarnwickError::rsa_pkcs_error(crypto_error("PEM error: encrypted keys are not accepted")));
  const unsigned char* p = data;
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  // The decoder moves p past what it used, so bytes left after the RSAPrivateKey are rejected too.
  // EVP_PKEY_free accepts the null of a failed decode.
  if (!key || p != data + len) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return std::unexpected(TarnwickError::rsa_pkcs_error(crypto_error("ASN.1 error: not a PKCS#1 RSAPrivateKey")));
  }
  return PrivateKey(key);
}

SigningKey parse_signing_key(std::string_view pem) {
  // A failed parse is stored too, so every holder sees the same error without parsing again.
  return std::make_shared<const TarnwickResult<PrivateKey>>(read_private_key_pem(pem));
}

struct SharedPem::Held {
  SecretBuffer buffer;
};

SharedPem::SharedPem(std::string text) {
  auto held = std::make_shared<Held>();
  held->buffer.bytes = std::move(text);  // moved, never copied: the one copy is the one wiped
  text_ = std::move(held);
}

std::string_view SharedPem::view() const { return text_ ? std::string_view(text_->buffer.bytes) : std::string_view(); }

TarnwickResult<std::string> generate_private_key() {
  PrivateKey key(EVP_RSA_gen(2048));
  if (!key) return std::unexpected(TarnwickError::rsa_error(crypto_error(openssl_reason("key generation failed"))));
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key.get(), &der);
  if (n <= 0) {
    return std::unexpected(TarnwickError::rsa_pkcs_error(crypto_error(openssl_reason("DER encoding failed"))));
  }
  // The DER is copied into the SecretBuffer before OpenSSL's buffer is wiped and freed.
  SecretBuffer raw{std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n))};
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return pem_encode("RSA PRIVATE KEY", raw.bytes);
}

TarnwickResult<std::string> public_key_pem(std::string_view private_key_pem) {
  auto key = read_private_key_pem(private_key_pem);
  if (!key) return std::unexpected(key.error());
  unsigned char* der = nullptr;
  int n = i2d_PublicKey(key->get(), &der);
  if (n <= 0)
    return std::unexpected(TarnwickError::rsa_pkcs_error(crypto_error(openssl_reason("DER encoding failed"))));
  std::string raw(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return pem_encode("RSA PUBLIC KEY", raw);
}

}  // namespace tarnwick::utils::api
