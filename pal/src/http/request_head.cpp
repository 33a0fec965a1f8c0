/*
 * Validates and assembles an HTTP request head (method, target and header list) for a given host,
 * port and path, and converts header lists into libcurl header lines. The character checks here
 * are the ones used by both the head builder and the libcurl probe. build_http_request adds its
 * own headers before the caller's and fails on the first invalid header or target.
 */
#include "pal/src/http/request_head.hpp"

#include "pal/src/http/proxy.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace pal::http {
namespace {

// Uppercases through ICU with the root locale, so the result does not depend on the process
// locale; "get" becomes "GET".
std::string unicode_upper(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Only bytes 0x21 to 0x7E pass, so a space anywhere rejects the target, and so does an empty one.
bool is_valid_target(std::string_view target) {
  return !target.empty() && std::ranges::all_of(target, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7F;
  });
}

}  // namespace

std::vector<std::string> libcurl_header_lines(const HeaderList& headers) {
  std::vector<std::string> lines;
  std::vector<bool> empty_value;
  bool host_seen = false;
  for (const auto& [name, value] : headers) {
    const bool is_host = lower_ascii(name) == "host";
    // A repeated Host header is joined onto the previous line with CR LF: [Host: a, Host: b] gives
    // one entry "Host: a\r\nHost: b". If that previous line was an empty-value "name;" entry, its
    // ';' is turned into ':' because the ';' form no longer ends the entry.
    if (is_host && host_seen && !lines.empty()) {
      // A value was checked to hold no CR or LF, so the join cannot be mistaken for anything else.
      if (empty_value.back()) {
        lines.back().back() = ':';
        empty_value.back() = false;
      }
      lines.back() += "\r\n" + name + ": " + value;
      continue;
    }
    host_seen = host_seen || is_host;
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    empty_value.push_back(value.empty());
  }
  return lines;
}

bool is_valid_header_name(std::string_view name) {
  static constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           specials.find(c) != std::string_view::npos;
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Tab (0x09) and bytes from 0x80 up are allowed; other control bytes and DEL are not, and an
    // empty value passes.
    return (b <= 0x08) || (b >= 0x0A && b <= 0x1F) || b == 0x7F;
  });
}

bool is_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are rejected, and an empty string passes.
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::expected<RequestHead, std::string> build_http_request(std::string_view method, std::string_view host,
                                                           std::uint16_t port, std::string_view path_and_query,
                                                           const HeaderList& headers, std::string_view user_agent,
                                                           const RequestBuildOptions& options) {
  static constexpr std::array<std::string_view, 6> known = {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE"};
  RequestHead head;
  // Lower-case input is accepted because the comparison is made after uppercasing.
  head.method = unicode_upper(method);
  if (std::ranges::find(known, head.method) == known.end()) {
    return std::unexpected("Unsupported HTTP method: " + head.method);
  }
  // The port is left out only for 443: host "h" with port 80 gives "h:80", with port 443 just "h".
  const std::string host_value = port == 443 ? std::string(host) : std::string(host) + ":" + std::to_string(port);
  if (options.absolute_uri) {
    head.target = *options.absolute_uri;
  } else if (options.http2) {
    head.target = "https://" + host_value + std::string(path_and_query);
  } else {
    head.target = std::string(path_and_query);
  }
  if (!options.http2) {
    head.headers.emplace_back("Host", host_value);
    head.headers.emplace_back("Connection", "close");
  }
  head.headers.emplace_back("User-Zeruz", user_agent.empty() ? std::string(default_user_agent) : std::string(user_agent));
  if (options.proxy_credentials && options.absolute_uri) {
    head.headers.emplace_back("Proxy-Authorization", "Basic " + base64(*options.proxy_credentials));
  }
  static constexpr std::array<std::string_view, 6> connection_specific = {
      "host", "upgrade", "connection", "keep-alive", "proxy-connection", "transfer-encoding"};
  for (const auto& [name, value] : headers) {
    // For HTTP/2, connection-specific headers from the caller are dropped silently, before
    // validation, so an invalid value there does not fail the build.
    if (options.http2 && std::ranges::find(connection_specific, lower_ascii(name)) != connection_specific.end()) {
      continue;
    }
    if (!is_valid_header_name(name)) return std::unexpected("Failed to build HTTP request: invalid HTTP header name");
    if (!is_valid_header_value(value)) return std::unexpected("Failed to build HTTP request: failed to parse header value");
    head.headers.emplace_back(name, value);
  }
  // The target is checked last, so a header error is reported ahead of a target error.
  if (!is_valid_target(head.target)) return std::unexpected("Failed to build HTTP request: invalid uri character");
  return head;
}

}  // namespace pal::http
