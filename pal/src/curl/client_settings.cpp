/*
 * Helpers for one HTTP hop: they add a scheme to bare URLs, split a URL into host, port, TLS flag
 * and request target, resolve and vet a redirect Location, and decide whether to follow it. Errors
 * come back as text, and URLs in that text are shown without credentials.
 */
#include "pal/src/curl/client_settings.hpp"
#include "pal/src/curl/log_target.hpp"

#include "pal/src/url/url.hpp"
#include "runtime/src/utils/log.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace pal::curl {
namespace {


// Only s is lowercased (ASCII), so the prefix must already be lowercase.
bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string normalize_request_url(std::string_view url) {
  if (starts_with_ignoring_case(url, "http://") || starts_with_ignoring_case(url, "https://")) return std::string(url);
  return "http://" + std::string(url);
}

std::expected<ParsedRequestUrl, std::string> parse_request_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(fmt::format("Failed to parse URL '{}': {}", url::strip_credentials(text),
                                                  url::text(parsed.error())));
  if (!parsed->host || parsed->host->empty()) {
    return std::unexpected(fmt::format("URL '{}' has no host", parsed->serialize_without_credentials()));
  }
  ParsedRequestUrl out;
  out.host = *parsed->host;
  out.is_https = parsed->scheme == "https";
  out.port = parsed->port ? *parsed->port : (out.is_https ? 443 : 80);
  out.path_and_query = parsed->path_text();
  if (out.path_and_query.empty()) out.path_and_query = "/";
  if (parsed->query) out.path_and_query += "?" + *parsed->query;
  return out;
}

std::expected<std::string, std::string> resolve_redirect_url(std::string_view base, std::string_view location) {
  auto base_url = url::parse(base);
  if (!base_url) {
    return std::unexpected(fmt::format("Failed to parse base URL '{}': {}", url::strip_credentials(base),
                                       url::text(base_url.error())));
  }
  // A relative Location is resolved against the base, so it inherits the base's scheme and passes
  // the check below.
  auto resolved = url::parse(location, &*base_url);
  if (!resolved) {
    return std::unexpected(fmt::format("Failed to resolve redirect to '{}': {}", url::strip_credentials(location),
                                       url::text(resolved.error())));
  }
  if (resolved->scheme != "http" && resolved->scheme != "https") {
    return std::unexpected(fmt::format("Redirect to an unsupported scheme: {}", resolved->scheme));
  }
  return resolved->serialize();
}

bool same_origin(const ParsedRequestUrl& a, const ParsedRequestUrl& b) {
  return a.is_https == b.is_https && a.host == b.host && a.port == b.port;
}

bool is_followed_redirect(int status, bool location, int followed) {
  // Example: 301 after 9 followed redirects is followed; after 10 it is not, nor is 304 or any
  // response with location off.
  return location && followed < max_redirects && status >= 300 && status <= 399 && status != 304;
}

bool insecure_requested(std::string_view insecure) {
  if (insecure.empty()) return false;
  std::string l;
  // ASCII lowercasing, so "OFF" and "No" also keep verification on.
  for (char c : insecure) l += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (l == "false" || l == "0" || l == "no" || l == "off") return false;
  tarnwick::log::warn(log_target, "Certificate verification is off for this request",
                      {{"insecure", std::string(insecure)}});
  return true;
}

std::string address_literal(std::string_view host) {
  std::string bare(host);
  // Brackets are stripped only when both are present: "[::1]" gives "::1", and a host name gives
  // empty.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1) return bare;
  return {};
}

}  // namespace pal::curl
