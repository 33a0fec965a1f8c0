// The probe's own name lookup (c-ares, with the system's resolver configuration and hosts file),
// so the DNS phase is measured rather than inferred, bounded by the call's limits.
#pragma once

#include "pal/src/http/socket_wait.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace pal::curl {

struct LookupError {
  enum class Kind { Init, Lookup, NoAddresses, TimedOut, Stopped } kind;
  std::string text;  // the resolver's own text
};

// The first address of the wanted family (IPv6 when `ipv6`), else the first of any family, as text.
std::expected<std::string, LookupError> lookup_host(std::string_view host, bool ipv6, const http::Bounds& bounds);

}  // namespace pal::curl
