// Host parsing of the URL rules: IPv6 in brackets, IPv4 in any of its number forms, opaque hosts of
// non-special schemes, and domains through IDNA. The result is the host's serialisation.
#pragma once

#include "pal/src/url/url.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pal::url {

std::expected<std::string, ParseError> parse_host(std::string_view input, bool is_opaque);

// A bare IPv6 address (no brackets) as the rules read it, and its compressed text form.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

// Percent-decoding of bytes, as host parsing does before IDNA.
std::string percent_decode(std::string_view input);

}  // namespace pal::url
