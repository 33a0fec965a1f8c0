// URLs as browsers read them (the WHATWG URL rules): parsing with or without a base, and the
// serialisation. The probes need exactly what a browser would do with a script's URL, a proxy
// variable or a Location header, including the odd cases (a proxy value without a scheme parses
// as a URL whose scheme is its host name), so this is our own small parser rather than a loose
// split. Host names go through IDNA (UTS #46) with ICU.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pal::url {

// Why a text is not a URL; `text()` gives the message the probes quote in their errors.
enum class ParseError {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  Overflow,
};
std::string_view text(ParseError error);

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded, as it stands in the URL
  std::string password;  // percent-encoded, as it stands in the URL
  std::optional<std::string> host;  // serialised: a domain, a dotted IPv4, "[v6]" or an opaque host
  std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
  bool opaque_path = false;          // a non-special URL without "//" (mailto:x, proxy.corp:8080)
  std::vector<std::string> path;     // segments; one element holding the opaque path when opaque
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  // The explicit port, else the scheme's default (http 80, https 443, ws 80, wss 443, ftp 21).
  std::optional<std::uint16_t> port_or_known_default() const;
  std::string path_text() const;  // "/a/b", or the opaque path
  std::string serialize() const;  // the href
  // The href without user name and password, for logs and traces.
  std::string serialize_without_credentials() const;
  // Whether a port may be set (not for a URL without host, with an empty host or of scheme file).
  bool can_take_port() const;
  // Sets the port; the scheme's default port is stored as no port, as the rules say.
  void set_port(std::optional<std::uint16_t> port);
};

std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The URL text with any user name and password removed from its authority, whether or not it
// parses; everything else is kept as written.
std::string strip_credentials(std::string_view href);

}  // namespace pal::url
