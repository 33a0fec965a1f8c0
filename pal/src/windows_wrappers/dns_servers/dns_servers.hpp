// The DNS servers reported beside the gateway: the IPv4 servers of the first adapter, in the
// system's order, that is up and lists at least one of them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pal/src/windows_wrappers/interface_listing/interface_listing.hpp"

namespace pal::windows_wrappers {

inline constexpr std::uint16_t kAfInet = 2;
inline constexpr std::uint16_t kAfInet6 = 23;
inline constexpr std::uint32_t kIfOperStatusUp = 1;

struct DnsServerAddress {
  std::uint16_t family = kAfInet;  // Windows numbering: 2 IPv4, 23 IPv6
  std::vector<std::uint8_t> bytes;
};

struct DnsAdapter {
  std::string description;
  std::uint32_t oper_status = kIfOperStatusUp;
  // An entry without a socket address is none.
  std::vector<std::optional<DnsServerAddress>> dns_servers;
};

// The adapter list as the system gives it, or the result codes of a failed listing.
struct DnsListingFailure {
  std::uint32_t code = 0;
  std::optional<std::uint32_t> size_after_resize;  // set when the second call (after a resize) failed
};

class DnsAdapterSource {
 public:
  virtual ~DnsAdapterSource() = default;
  virtual std::expected<std::vector<DnsAdapter>, DnsListingFailure> adapters() const = 0;
};

// The resolver's configuration as one adapter that is up. When it lists only local stub resolvers
// (127.0.0.0/8, ::1), the resolver's upstream file is read instead.
class ResolvConfDnsSource final : public DnsAdapterSource {
 public:
  ResolvConfDnsSource(std::string resolv_conf, std::string upstream_conf)
      : resolv_conf_(std::move(resolv_conf)), upstream_conf_(std::move(upstream_conf)) {}
  std::expected<std::vector<DnsAdapter>, DnsListingFailure> adapters() const override;

 private:
  std::string resolv_conf_;
  std::string upstream_conf_;
};

class FixtureDnsSource final : public DnsAdapterSource {
 public:
  explicit FixtureDnsSource(std::expected<std::vector<DnsAdapter>, DnsListingFailure> answer) : answer_(std::move(answer)) {}
  std::expected<std::vector<DnsAdapter>, DnsListingFailure> adapters() const override { return answer_; }

 private:
  std::expected<std::vector<DnsAdapter>, DnsListingFailure> answer_;
};

// The IPv4 servers, or the failure text. An adapter that is up with IPv6 servers only is passed
// over; when that leaves nothing, the result is an empty list (with a WARN), not a failure.
std::expected<std::vector<Ipv4Address>, std::string> get_dns_servers(const DnsAdapterSource& source);

}  // namespace pal::windows_wrappers
