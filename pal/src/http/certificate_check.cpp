/*
 * Checks that a server's TLS certificate verifies for its host by making one TLS handshake of its
 * own, separate from any HTTP client. The URL is parsed and a port chosen, then an OpenSSL client
 * context is built that demands peer verification, at least TLS 1.2 and the trust that load_trust
 * gives. The host is checked either as a DNS name (with SNI) or as an IP literal. Each resolved
 * address is tried in order until one connects. The handshake is then driven to completion,
 * waiting on the socket when OpenSSL asks to, and every step ends at the same `bounds`. Every
 * failure returns a CertificateVerificationError through `fail`.
 */
#include "pal/src/http/certificate_check.hpp"

#include "pal/src/curl/client_settings.hpp"
#include "pal/src/http/tls.hpp"
#include "pal/src/url/url.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/net/host_lookup.hpp"
#include "runtime/src/utils/net/socket_address.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

namespace pal::http {
namespace {

constexpr std::string_view log_target = "pal::http::utils";

// Every failure path of check_ssl_certificate returns through here, so each error carries only its
// message text.
std::unexpected<CertificateVerificationError> fail(std::string text) {
  return std::unexpected(CertificateVerificationError{std::move(text)});
}

// Accepts at most 253 characters, split into labels of 1 to 63 letters, digits, '-' or '_'. An
// empty label is rejected where a dot ends it: "a..b" fails at its second dot and ".a" at its
// first. A single trailing dot, as in "a.com.", passes because the loop ends before the empty
// label is checked.
bool is_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
    if (++label > 63) return false;
  }
  return true;
}

// Only called for a wait that did not end Ready, so anything other than Stopped reads as a
// deadline.
std::string timed_out(WaitEnd end) { return end == WaitEnd::Stopped ? "cancelled" : "timed out"; }

}  // namespace

std::expected<void, CertificateVerificationError> check_ssl_certificate(std::string_view url,
                                                                        std::optional<std::uint16_t> port,
                                                                        const Bounds& bounds) {
  auto parsed = url::parse(url);
  if (!parsed) return fail("Failed to parse URL: " + std::string(url::text(parsed.error())));
  if (!parsed->host || parsed->host->empty()) return fail("URL has no host");
  const std::string& host = *parsed->host;
  const std::uint16_t use_port = port ? *port : parsed->port.value_or(443);

  const std::string address = curl::address_literal(host);
  // A non-empty literal means the host is an IP address and skips the name syntax check; otherwise
  // the host must pass is_dns_name.
  if (address.empty() && !is_dns_name(host)) return fail("Invalid hostname '" + host + "': invalid dns name");

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return fail("Failed to create TLS connection: " + openssl_error_text());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With SSL_VERIFY_PEER and no callback, OpenSSL itself aborts the handshake when the chain or
  // name does not verify, and the handshake loop below reports that.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (auto trust = load_trust(ctx.get()); !trust) return fail("Failed to create TLS connection: " + trust.error());
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return fail("Failed to create TLS connection: " + openssl_error_text());
  // A name gets SNI and host-name matching; an IP literal is matched against the certificate's IP
  // entries instead and sends no SNI.
  if (address.empty()) {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), address.c_str());
  }

  // Every address of the name in the resolver's order, until one connects; the look-up is bounded
  // like the rest of the check.
  std::vector<std::string> addresses{address};
  if (address.empty()) {
    auto found = tarnwick::net::lookup_addresses(host, bounds);
    if (!found) {
      using Kind = tarnwick::net::LookupError::Kind;
      const auto kind = found.error().kind;
      // A lookup that hit the deadline or was stopped is reported the same way as a connect or
      // handshake that did, through timed_out.
      if (kind == Kind::TimedOut || kind == Kind::Stopped)
        return fail("address lookup " + timed_out(kind == Kind::Stopped ? WaitEnd::Stopped : WaitEnd::TimedOut));
      return fail("failed to lookup address information: " +
                  (kind == Kind::NoAddresses ? std::string("no addresses") : found.error().text));
    }
    addresses.clear();
    for (const auto& a : *found) addresses.push_back(a.text);
  }
  Socket socket;
  std::string last_error = "no addresses";
  // Addresses that do not form a socket address are skipped. A connect that failed with a plain
  // error (end Ready) moves on to the next address and keeps its text, but a deadline or stop ends
  // the whole check at once.
  for (const auto& ip : addresses) {
    const auto at = tarnwick::net::socket_address(ip, use_port);
    if (!at) continue;
    auto connected = connect_tcp(at->get(), at->length, bounds);
    if (connected) {
      socket = std::move(*connected);
      break;
    }
    if (connected.error().end != WaitEnd::Ready) return fail("connection " + timed_out(connected.error().end));
    last_error = connected.error().text;
  }
  // No socket means no address connected; the message is the last connect error, or "no addresses"
  // when none could be tried.
  if (socket.get() < 0) return fail(last_error);

  SSL_set_fd(ssl.get(), socket.get());
  while (true) {
    // OpenSSL's error queue is per thread; clearing it before each call makes SSL_get_error and
    // openssl_error_text see only this attempt's errors.
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int why = SSL_get_error(ssl.get(), rc);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      const auto end = wait_fd(socket.get(), why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, bounds);
      if (end != WaitEnd::Ready) return fail("TLS handshake " + timed_out(end));
      continue;
    }
    // The verify result is checked before the I/O cases so that a rejected certificate is reported
    // as such, even when the peer then drops the connection.
    if (const long verify = SSL_get_verify_result(ssl.get()); verify != X509_V_OK) {
      return fail(std::string("invalid peer certificate: ") + X509_verify_cert_error_string(verify));
    }
    if (why == SSL_ERROR_SYSCALL || why == SSL_ERROR_ZERO_RETURN) {
      return fail("peer closed connection without completing the TLS handshake");
    }
    return fail(openssl_error_text());
  }
  // Closed without a closure alert: the check sends nothing but the handshake.
  X509* certificate = SSL_get1_peer_certificate(ssl.get());
  // Reached only after a completed handshake with verification on, so a missing certificate is
  // reported rather than passed.
  if (!certificate) {
    std::string text = "Asked to validate SSL certificate, but no certificate was found for: " + std::string(url);
    tarnwick::log::trace(log_target, text);
    return fail(std::move(text));
  }
  // SSL_get1_peer_certificate takes a reference, which must be released; the certificate is only
  // tested for presence.
  X509_free(certificate);
  tarnwick::log::trace(log_target, "Certificate exists, assuming it's valid for: " + url::strip_credentials(url));
  return {};
}

}  // namespace pal::http
