/*
 * Process-wide TLS state. install_tls_crypto_provider initialises OpenSSL and libcurl and records
 * the settings once, under install_mutex. tls_settings hands those settings out, or initialises
 * the libraries with defaults when nothing was installed. load_trust builds one certificate store
 * from the settings on first use and shares it with every SSL_CTX it is given.
 */
#include "pal/src/http/tls.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace pal::http {
namespace {

std::mutex install_mutex;
bool installed = false;
// Written once, before installed is set, and never again, so tls_settings can return a reference
// to it after releasing the lock.
TlsSettings installed_settings;

void initialise_libraries() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  curl_global_init(CURL_GLOBAL_ALL);
}

std::string provider_text(const TlsSettings& s) {
  const auto* version = curl_version_info(CURLVERSION_NOW);
  return std::string("CryptoProvider { library: \"") + OpenSSL_version(OPENSSL_VERSION) + "\", curl: \"" +
         version->version + "\", extra_ca_file: " + (s.extra_ca_file ? "Some(\"" + *s.extra_ca_file + "\")" : "None") +
         " }";
}

}  // namespace

TlsSettings TlsSettings::from_environment() {
  TlsSettings s;
  if (const char* v = std::getenv("TARNWICK_EXTRA_CA_FILE"); v && *v) s.extra_ca_file = v;
  return s;
}

std::expected<void, std::string> install_tls_crypto_provider(TlsSettings settings) {
  std::lock_guard lock(install_mutex);
  // The rendered settings are those of this refused call, not the installed ones.
  if (installed) return std::unexpected("Failed to install TLS crypto provider: " + provider_text(settings));
  initialise_libraries();
  installed_settings = std::move(settings);
  installed = true;
  return {};
}

const TlsSettings& tls_settings() {
  static std::once_flag fallback;
  {
    std::lock_guard lock(install_mutex);
    if (installed) return installed_settings;
  }
  std::call_once(fallback, initialise_libraries);
  static const TlsSettings defaults;
  return defaults;
}

std::expected<void, std::string> load_trust(SSL_CTX* ctx) {
  // The store is read once per process and shared: parsing the system bundle for every handshake
  // would cost more than the handshake itself.
  static std::mutex store_mutex;
  static X509_STORE* store = nullptr;
  static std::string store_error;
  {
    std::lock_guard lock(store_mutex);
    if (!store) {
      // A throwaway context only gathers the default paths and the extra file into its store; the
      // store takes its own reference so it outlives the context freed below.
      SSL_CTX* loader = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_default_verify_paths(loader);
      const auto& settings = tls_settings();
      if (settings.extra_ca_file && SSL_CTX_load_verify_locations(loader, settings.extra_ca_file->c_str(), nullptr) != 1) {
        store_error = "cannot load the extra CA file " + *settings.extra_ca_file + ": " + openssl_error_text();
      }
      store = SSL_CTX_get_cert_store(loader);
      X509_STORE_up_ref(store);
      SSL_CTX_free(loader);
    }
  }
  SSL_CTX_set1_cert_store(ctx, store);
  // The store is built even when the extra file fails, and the recorded error is returned on this
  // and every later call, since the store is never rebuilt.
  if (!store_error.empty()) return std::unexpected(store_error);
  return {};
}

std::string openssl_error_text() {
  std::string out;
  // Drains the whole queue, each entry cut to what fits the 256-byte buffer, joined with "; "; an
  // empty queue gives the fallback text.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown TLS error") : out;
}

}  // namespace pal::http
