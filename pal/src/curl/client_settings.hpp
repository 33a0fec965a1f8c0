// Where one hop of the layered HTTP probe goes: the request URL's normalisation and parsing, the
// redirect rules and the resolution of a Location against the current URL.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pal::curl {

// "http://" in front of a URL that names neither http nor https (the scheme in any case).
std::string normalize_request_url(std::string_view url);

struct ParsedRequestUrl {
  std::string host;  // as the URL parser gives it; an IPv6 address keeps its brackets
  std::uint16_t port = 0;
  bool is_https = false;
  std::string path_and_query;  // "/" for an empty path; "?" and the query when there is one
};

// Errors: "Failed to parse URL '{}': {}", "URL '{}' has no host".
std::expected<ParsedRequestUrl, std::string> parse_request_url(std::string_view url);

// Whether two parsed URLs are of one origin: scheme, host as the parser writes it, and port (the
// default one when none is written).
bool same_origin(const ParsedRequestUrl& a, const ParsedRequestUrl& b);

// A redirect goes to http or https only: the probe speaks nothing else, and taking another scheme's
// URL for an http one would send the request where the script never meant it to go.
// Errors: "Failed to parse base URL '{}': {}", "Failed to resolve redirect to '{}': {}",
// "Redirect to an unsupported scheme: {}" (the scheme without its colon).
std::expected<std::string, std::string> resolve_redirect_url(std::string_view base, std::string_view location);

// Whether a response is followed: 3xx except 304 (which is an answer, not a pointer elsewhere),
// with `location` on and fewer than `limit` redirects followed so far.
bool is_followed_redirect(int status, bool location, int followed);
inline constexpr int max_redirects = 10;

// Whether the request's `insecure` text turns certificate verification off. Empty, "false", "0",
// "no" and "off" (any case) keep it on; any other text turns it off, with a WARN.
bool insecure_requested(std::string_view insecure);

// The host as an address when it is one: an IPv4 literal, or an IPv6 literal with or without its
// brackets. Empty when the host is a name.
std::string address_literal(std::string_view host);

}  // namespace pal::curl
