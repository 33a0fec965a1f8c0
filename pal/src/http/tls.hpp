// The process-wide TLS set-up of the probes: OpenSSL and libcurl are initialised once, before any
// thread uses them, and certificates are checked against the system's trust store as OpenSSL
// finds it (SSL_CERT_FILE and SSL_CERT_DIR work as for any OpenSSL program) plus an optional extra
// CA file.
#pragma once

#include <expected>
#include <optional>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace pal::http {

struct TlsSettings {
  // TARNWICK_EXTRA_CA_FILE: a PEM file of further trusted CAs; none by default.
  std::optional<std::string> extra_ca_file;

  static TlsSettings from_environment();
};

// Installs the provider once per process. A second call fails with
// "Failed to install TLS crypto provider: " and a rendering of the provider refused; the desktop
// start-up turns that into its platform initialisation error.
std::expected<void, std::string> install_tls_crypto_provider(TlsSettings settings = TlsSettings::from_environment());

// The installed settings. When nothing was installed yet the libraries are initialised here, with
// default settings, so a probe never runs on uninitialised libraries.
const TlsSettings& tls_settings();

// Trusts the system store and the extra CA file in `ctx`. Returns an error text when the extra
// file cannot be loaded.
std::expected<void, std::string> load_trust(SSL_CTX* ctx);

// OpenSSL's description of the most recent errors of this thread, emptying its queue.
std::string openssl_error_text();

}  // namespace pal::http
