// The device key pair: a 2048-bit RSA key (public exponent 65537) made once at provisioning. Both
// halves travel as PKCS#1 PEM text ("RSA PRIVATE KEY", "RSA PUBLIC KEY"), base64 lines of 64
// characters, every line ending in CR LF. The private key is never logged or put in an error text.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "runtime/src/models/tarnwick_error.hpp"

namespace tarnwick::utils::api {

TarnwickResult<std::string> generate_private_key();
TarnwickResult<std::string> public_key_pem(std::string_view private_key_pem);

// Reads a PKCS#1 PEM private key ("RSA PRIVATE KEY" label only). Fails with RsaPkcsError.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
TarnwickResult<PrivateKey> read_private_key_pem(std::string_view pem);

// The key signatures are made with, parsed once from its PEM text (or why that failed, reported at
// every signature as a fresh read would). Copies share the one parsed key; OpenSSL clears its
// secret numbers when the last copy goes.
using SigningKey = std::shared_ptr<const TarnwickResult<PrivateKey>>;
SigningKey parse_signing_key(std::string_view pem);

// The private key's PEM text, held once: copies share the one text, which is wiped when the last
// copy goes, so a state copied for every request copies no key. The text comes in by move: a
// caller's only copy becomes the held one.
class SharedPem {
 public:
  SharedPem() = default;
  explicit SharedPem(std::string text);
  std::string_view view() const;
  friend bool operator==(const SharedPem& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedPem& a, const SharedPem& b) { return a.view() == b.view(); }

 private:
  struct Held;
  std::shared_ptr<const Held> text_;
};

// RFC 4648 base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace tarnwick::utils::api
