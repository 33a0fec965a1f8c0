// The program's own name look-up (c-ares, with the system's resolver configuration and hosts file),
// bounded by the caller's limits: the HTTP probe measures its DNS phase with it, and the libcurl
// transfers resolve through it (curl_resolve.hpp), so a silent resolver cannot hold them beyond
// their deadline.
#pragma once

#include "runtime/src/utils/net/bounds.hpp"
#include "runtime/src/utils/net/hosts_file.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::net {

struct LookupError {
  enum class Kind { Init, Lookup, NoAddresses, TimedOut, Stopped } kind;
  std::string text;  // the resolver's own text
};

// The first address of the wanted family (IPv6 when `ipv6`), else the first of any family, as text.
std::expected<std::string, LookupError> lookup_host(std::string_view host, bool ipv6, const Bounds& bounds);

// Every address of `host`, in the resolver's order (the hosts file's order for a name it lists).
std::expected<std::vector<HostAddress>, LookupError> lookup_addresses(std::string_view host, const Bounds& bounds);

}  // namespace tarnwick::net
