// The DHCP lease of the connected interface as three lines of text: server, obtained, expires.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pal/src/dhcp/dhcp_lease_error.hpp"
#include "pal/src/platform/platform.hpp"
#include "pal/src/windows_wrappers/interface_listing/interface_listing.hpp"

namespace pal::windows_wrappers {

// One IPv4 adapter entry as the adapter-information list gives it.
struct AdapterInfo {
  std::uint32_t index = 0;
  std::uint32_t dhcp_enabled = 0;
  std::array<std::uint8_t, 16> dhcp_server{};  // the server address as text, zero-padded
  std::int64_t lease_obtained = 0;             // seconds since 1970-01-01 UTC
  std::int64_t lease_expires = 0;
};

// The list, or the result codes of the call that failed.
struct AdaptersInfoFailure {
  bool size_query = true;  // the first call (the size query) answered other than "buffer too small"
  std::uint32_t code = 0;
  std::uint32_t required_size = 0;
};

class AdaptersInfoSource {
 public:
  virtual ~AdaptersInfoSource() = default;
  virtual std::expected<std::vector<AdapterInfo>, AdaptersInfoFailure> adapters() const = 0;
};

class FixtureAdaptersInfoSource final : public AdaptersInfoSource {
 public:
  explicit FixtureAdaptersInfoSource(std::expected<std::vector<AdapterInfo>, AdaptersInfoFailure> answer)
      : answer_(std::move(answer)) {}
  std::expected<std::vector<AdapterInfo>, AdaptersInfoFailure> adapters() const override { return answer_; }

 private:
  std::expected<std::vector<AdapterInfo>, AdaptersInfoFailure> answer_;
};

// The field of a server address text, zero-padded to 16 bytes (longer text is cut).
std::array<std::uint8_t, 16> address_field(std::string_view text);

}  // namespace pal::windows_wrappers

namespace pal::dhcp {

struct DhcpLease {
  windows_wrappers::Ipv4Address dhcp_server;
  std::int64_t lease_obtained = 0;
  std::int64_t lease_expires = 0;
  static std::expected<DhcpLease, std::string> from_adapter_info(const windows_wrappers::AdapterInfo& info);
};

std::expected<windows_wrappers::Ipv4Address, std::string> parse_ipv4_address_field(const std::array<std::uint8_t, 16>& field);

// "2023-11-14 22:13:20 UTC"; none when the year is outside what dates can represent.
std::optional<std::string> format_utc(std::int64_t seconds);

// "DHCP Server: ..\nLease Obtained: ..\nLease Expires: .."
std::string lease_text(const DhcpLease& lease);

std::expected<std::string, std::string> read_dhcp_lease(const Platform& platform);

// The interface name is accepted and not consulted: the lease is always the connected interface's.
std::expected<std::string, DhcpLeaseError> get_dhcp_lease_info(const Platform& platform, std::string_view interface_name);

}  // namespace pal::dhcp
