/*
 * Picks an HTTP proxy from an injected environment lookup and provides the helpers a probe needs
 * to use it. The scheme picks which variable pair is read, and NO_PROXY can exclude the host. The
 * chosen URL then yields a port and optional credentials, whose Base64 encoding feeds a
 * Proxy-Authorization header.
 */
#include "pal/src/http/proxy.hpp"

#include "runtime/src/utils/ascii.hpp"
#include "runtime/src/utils/text_encoding.hpp"

#include <cstdlib>
#include <vector>

namespace pal::http {
namespace {

// The first of the two names that is set to valid Unicode.
std::optional<std::string> first_set(const EnvironmentLookup& env, std::string_view upper, std::string_view lower) {
  // The upper-case name is tried first; the lower-case one is consulted only when the upper-case
  // one is unset or not valid UTF-8.
  for (auto name : {upper, lower}) {
    auto value = env(name);
    if (value && tarnwick::text_encoding::is_valid_utf8(*value)) return value;
  }
  return std::nullopt;
}


// Folds only ASCII letters; every other byte must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

}  // namespace

// The returned lookup reads getenv on each call, so it sees the environment as it is when called,
// and copies the value out.
EnvironmentLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

bool excluded_by_no_proxy(std::string_view no_proxy, std::string_view host) {
  std::size_t start = 0;
  while (true) {
    const auto comma = no_proxy.find(',', start);
    auto piece = tarnwick::utils::trim_ascii_space(no_proxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // A leading "." names the domain and everything below it, as every other tool reads it.
    if (piece.size() > 1 && piece.front() == '.') piece.remove_prefix(1);
    if (piece == "*" || equal_ignoring_ascii_case(piece, host)) return true;
    if (host.size() > piece.size() && host.ends_with(piece) && host[host.size() - piece.size() - 1] == '.') return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

std::optional<url::Url> proxy_from_env(bool is_https, std::string_view host, const EnvironmentLookup& env) {
  auto value = is_https ? first_set(env, "HTTPS_PROXY", "https_proxy") : first_set(env, "HTTP_PROXY", "http_proxy");
  if (!value) return std::nullopt;
  if (auto no_proxy = first_set(env, "NO_PROXY", "no_proxy"); no_proxy && excluded_by_no_proxy(*no_proxy, host)) {
    return std::nullopt;
  }
  auto parsed = url::parse(*value);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::uint16_t proxy_port(const url::Url& proxy) { return proxy.port_or_known_default().value_or(8080); }

std::optional<std::string> proxy_credentials(const url::Url& proxy) {
  // An empty user name or an empty password both give no credentials.
  if (proxy.username.empty() || proxy.password.empty()) return std::nullopt;
  return proxy.username + ":" + proxy.password;
}

std::string base64(std::string_view in) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
  }
  // A leftover of two bytes yields three characters and one '=', one byte yields two characters
  // and "==", so the output length is always a multiple of four.
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace pal::http
