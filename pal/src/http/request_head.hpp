// The request head the layered probe sends on one hop: method, target and header list, in the
// order they go on the wire.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/src/utils/ascii.hpp"

namespace pal::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RequestBuildOptions {
  std::optional<std::string> proxy_credentials;  // "user:password" for a request that goes to a proxy
  std::optional<std::string> absolute_uri;       // the full URL, for plain HTTP through a proxy
  bool http2 = false;
};

struct RequestHead {
  std::string method;  // upper case
  std::string target;  // origin form, absolute form, or for HTTP/2 "https://" + authority + path
  HeaderList headers;  // fixed headers first, then the script's
};

inline constexpr std::string_view default_user_agent = "tarnwick/1.0";

// Errors: "Unsupported HTTP method: {}", "Failed to build HTTP request: {}".
std::expected<RequestHead, std::string> build_http_request(std::string_view method, std::string_view host,
                                                           std::uint16_t port, std::string_view path_and_query,
                                                           const HeaderList& headers, std::string_view user_agent,
                                                           const RequestBuildOptions& options);

// The header list as CURLOPT_HTTPHEADER takes it, so that libcurl sends every header of `headers`, in
// their order. libcurl sends one Host header only (the first of its list) and drops any further one;
// so a later Host line rides on the line before it, joined by CR LF, and goes out where it stands.
// An empty value is written "Name;" (libcurl's form for it), or "Name:" when a Host line rides on it.
std::vector<std::string> libcurl_header_lines(const HeaderList& headers);

bool is_valid_header_name(std::string_view name);
// Any byte but the controls 0x00-0x08, 0x0A-0x1F and 0x7F.
bool is_valid_header_value(std::string_view value);
// Visible ASCII and tab only: what may be shown or reported as text.
bool is_visible_ascii(std::string_view value);
using tarnwick::utils::lower_ascii;

}  // namespace pal::http
