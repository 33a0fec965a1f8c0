/*
 * Turns the connected adapter's DHCP lease into text. read_dhcp_lease finds the connected
 * interface row, lists the adapters and takes the first DHCP-enabled adapter with the same index.
 * from_adapter_info parses its server address from a fixed 16-byte field and checks that both
 * lease timestamps can be formatted, which lets lease_text format them without checking again.
 * get_dhcp_lease_info reports any failure as an operating-system error.
 */
#include "pal/src/dhcp/dhcp_lease.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "pal/src/windows_wrappers/connected_interface_row.hpp"
#include "runtime/src/utils/text_encoding.hpp"

namespace pal::windows_wrappers {

// Copies at most 16 bytes of the text into a zeroed field, so longer text is cut off and shorter
// text is padded with zeros.
std::array<std::uint8_t, 16> address_field(std::string_view text) {
  std::array<std::uint8_t, 16> field{};
  std::memcpy(field.data(), text.data(), std::min(text.size(), field.size()));
  return field;
}

}  // namespace pal::windows_wrappers

namespace pal::dhcp {
namespace {

// Dates as the calendar facility represents them: about a quarter of a million years either side.
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

// The civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // The shifted day count is split into 400-year eras of 146097 days, with years counted from
  // March so that the leap day falls last. Worked example: z = 0 gives era 4, day of era 135080,
  // year of era 369, day of year 306, then month 1 and day 1, and because the month is January the
  // year becomes 1970.
  z += 719468;
  // This rounds toward negative infinity, so days before the shifted origin fall in the earlier
  // era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

bool parse_dotted_quad(std::string_view text, windows_wrappers::Ipv4Address& out) {
  if (text.size() > 15) return false;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9') value = value * 10 + (text[pos++] - '0');
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    // A fourth digit in a row rejects the part instead of splitting it.
    if (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') return false;
    out.bytes[part] = static_cast<std::uint8_t>(value);
  }
  return pos == text.size();
}

}  // namespace

std::expected<windows_wrappers::Ipv4Address, std::string> parse_ipv4_address_field(const std::array<std::uint8_t, 16>& field) {
  std::vector<std::uint8_t> candidate;
  // Every zero byte is dropped before the text is checked, not only the trailing padding.
  for (std::uint8_t b : field)
    if (b != 0) candidate.push_back(b);
  const std::string_view text(reinterpret_cast<const char*>(candidate.data()), candidate.size());
  if (auto what = tarnwick::text_encoding::utf8_error(text)) {
    std::vector<std::string> bytes;
    // The error lists every byte of the field as a signed value, so 0xC3 shows as -61.
    for (std::uint8_t b : field) bytes.push_back(std::to_string(static_cast<std::int8_t>(b)));
    return std::unexpected(fmt::format("Failed to parse IP address string: [{}] {}", fmt::join(bytes, ", "), *what));
  }
  windows_wrappers::Ipv4Address address;
  if (!parse_dotted_quad(text, address))
    return std::unexpected(std::string("Failed to parse IP address from string: invalid IPv4 address syntax"));
  return address;
}

std::optional<std::string> format_utc(std::int64_t seconds) {
  // Floor division, so times before 1970 fall on the right day.
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Example: -1 second gives days -1 and rest 86399, which formats as 1969-12-31 23:59:59 UTC.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  // Years 0 to 9999 are written as four digits and others get a sign: -5 gives "-0005" and 12345
  // gives "+12345".
  const std::string year_text = year >= 0 && year <= 9999 ? fmt::format("{:04}", year)
                                : year < 0                ? fmt::format("-{:04}", -year)
                                                          : fmt::format("+{:04}", year);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year_text, month, day, rest / 3600, (rest / 60) % 60, rest % 60);
}

std::expected<DhcpLease, std::string> DhcpLease::from_adapter_info(const windows_wrappers::AdapterInfo& info) {
  auto server = parse_ipv4_address_field(info.dhcp_server);
  if (!server) return std::unexpected(std::move(server.error()));
  // Checking both timestamps here is what lets lease_text dereference format_utc without a check.
  if (!format_utc(info.lease_obtained)) return std::unexpected(fmt::format("Invalid lease acquisition timestamp: {}", info.lease_obtained));
  if (!format_utc(info.lease_expires)) return std::unexpected(fmt::format("Invalid lease expiration timestamp: {}", info.lease_expires));
  return DhcpLease{*server, info.lease_obtained, info.lease_expires};
}

std::string lease_text(const DhcpLease& lease) {
  return fmt::format("DHCP Server: {}\nLease Obtained: {}\nLease Expires: {}", lease.dhcp_server.to_string(),
                     *format_utc(lease.lease_obtained), *format_utc(lease.lease_expires));
}

std::expected<std::string, std::string> read_dhcp_lease(const Platform& platform) {
  auto row = windows_wrappers::get_connected_interface_row(platform);
  if (!row) return std::unexpected("Windows API Error -> " + row.error().text);
  auto adapters = platform.adapters_info->adapters();
  if (!adapters) {
    const auto& f = adapters.error();
    // size_query marks a failure while asking for the buffer size; otherwise the fetch of the list
    // itself failed.
    if (f.size_query) return std::unexpected(fmt::format("Failed to retrieve required size for Adapters info list: error code {}", f.code));
    return std::unexpected(fmt::format("Failed to get adapter info: {}, required size: {}", f.code, f.required_size));
  }
  for (const auto& entry : *adapters) {
    // The first DHCP-enabled adapter that matches the connected interface decides the result; if
    // its lease is invalid the error is returned without trying later entries.
    if (entry.index != row->interface_index || entry.dhcp_enabled == 0) continue;
    auto lease = DhcpLease::from_adapter_info(entry);
    if (!lease) return std::unexpected(std::move(lease.error()));
    return lease_text(*lease);
  }
  return std::unexpected(std::string("No Adapters with an active dhcp lease found"));
}

std::expected<std::string, DhcpLeaseError> get_dhcp_lease_info(const Platform& platform, std::string_view) {
  auto text = read_dhcp_lease(platform);
  // Every failure text from read_dhcp_lease is reported as an operating-system error.
  if (!text) return std::unexpected(DhcpLeaseError::operating_system_error("Windows API Error -> " + text.error()));
  return *text;
}

}  // namespace pal::dhcp
