/*
 * Builds the Linux adapter-information list. Each sysfs network interface with a readable index
 * becomes an AdapterInfo, and lease_for looks for its DHCP lease first in the configured lease
 * directories and then through nmcli. Three parsers turn networkd, dhclient and nmcli text into
 * LeaseFacts, with times as seconds since 1970. Text that fails to parse makes that source yield
 * nothing, and the search moves on to the next source.
 */
#include "pal/src/dhcp/linux_lease_source.hpp"

#include <algorithm>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pal/src/windows_wrappers/command_runner/process_runner.hpp"
#include "pal/src/windows_wrappers/linux_files.hpp"

namespace pal::windows_wrappers {
namespace {

namespace fs = std::filesystem;


std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Trims, then the whole remainder must be one decimal integer, with a leading minus allowed: " 42
// " gives 42, while "42s", empty text or a value beyond 64 bits gives none.
std::optional<std::int64_t> to_int(std::string_view s) {
  s = trim(s);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Lease arithmetic on values read from files: a result that does not fit is no value, so an
// out-of-range field fails like one that does not parse.
std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// When the lease began: the expiry less the lease time, or the expiry when the lease time is
// missing, does not parse or reaches outside the 64-bit range.
std::int64_t obtained_at(std::int64_t expires, std::optional<std::int64_t> lease_time) {
  // Example: expiry 5000 and lease time 600 give 4400; with no lease time the result is 5000.
  const auto start = lease_time ? checked_sub(expires, *lease_time) : std::nullopt;
  return start.value_or(expires);
}

// One decimal field of a dhclient time, within [lo, hi].
bool time_field(std::string_view& text, char end, int lo, int hi, int& out) {
  // A NUL separator means the field runs to the end of the text; any other separator must be
  // present.
  const std::size_t stop = end == '\0' ? text.size() : text.find(end);
  if (stop == std::string_view::npos) return false;
  const std::string_view digits = text.substr(0, stop);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || out < lo || out > hi) return false;
  // Consumes the field and its separator: "5/9 1:2:3" read up to '/' gives 5 and leaves "9 1:2:3".
  text.remove_prefix(stop == text.size() ? stop : stop + 1);
  return true;
}

// "4 2023/11/16 22:13:20" (weekday, date, time; UTC) as seconds since 1970. A field out of its
// range (a month 13, a year whose offset from 1900 leaves `int`) fails the whole time.
std::optional<std::int64_t> dhclient_time(std::string_view value) {
  std::string_view text = trim(value);
  std::tm tm{};
  int weekday = 0, year = 0, month = 0;
  if (!time_field(text, ' ', 0, 6, weekday)) return std::nullopt;
  text = trim(text);
  // The year's lower bound is INT_MIN + 1900 so that year - 1900 below cannot underflow int.
  if (!time_field(text, '/', std::numeric_limits<int>::min() + 1900, std::numeric_limits<int>::max(), year) ||
      !time_field(text, '/', 1, 12, month) || !time_field(text, ' ', 1, 31, tm.tm_mday))
    return std::nullopt;
  text = trim(text);
  if (!time_field(text, ':', 0, 23, tm.tm_hour) || !time_field(text, ':', 0, 59, tm.tm_min) ||
      !time_field(text, '\0', 0, 60, tm.tm_sec))
    return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  // errno is cleared because timegm can return -1 for a real time, one second before 1970; only -1
  // together with EOVERFLOW counts as failure.
  errno = 0;
  // Fields are not checked against each other: timegm normalizes day 31 of a 30-day month into the
  // first day of the next month.
  const std::time_t t = timegm(&tm);
  if (t == static_cast<std::time_t>(-1) && errno == EOVERFLOW) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// Returns the first lease found, searching in a fixed order. For each lease directory in turn, it
// tries the networkd file named by the interface index, then every *.lease or *.leases file in
// directory order, read as dhclient text for this name. After all directories, it runs nmcli if
// one is configured and present.
std::optional<LeaseFacts> lease_for(const PlatformSettings& settings, const std::string& name, std::uint32_t index) {
  for (const auto& dir : settings.lease_dirs) {
    std::error_code ec;
    const fs::path networkd = fs::path(dir) / std::to_string(index);
    if (auto text = read_file(networkd)) {
      struct stat st{};
      // When stat fails, written is 0, so the lease counts as obtained at 1970 and expires one
      // lifetime after that.
      const std::int64_t written = ::stat(networkd.c_str(), &st) == 0 ? st.st_mtime : 0;
      if (auto lease = parse_networkd_lease(*text, written)) return lease;
    }
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      if (!file.ends_with(".lease") && !file.ends_with(".leases")) continue;
      if (auto text = read_file(it->path()))
        if (auto lease = parse_dhclient_leases(*text, name)) return lease;
    }
  }
  if (!settings.nmcli.empty() && fs::exists(settings.nmcli)) {
    auto out = run_program(settings.nmcli, {"-t", "-f", "DHCP4", "device", "show", name}, settings.command_timeout);
    // A successful nmcli run ends the search even when its output holds no lease; a run with no
    // result or a non-zero exit falls through to none.
    if (out && out->exit_code == 0) return parse_nmcli_dhcp4(out->standard_output);
  }
  return std::nullopt;
}

}  // namespace

// Scans each "lease {" block up to its closing brace and splits it on semicolons. A later matching
// block overwrites an earlier one, so the last lease for the interface wins.
std::optional<LeaseFacts> parse_dhclient_leases(std::string_view text, std::string_view interface) {
  std::optional<LeaseFacts> last;
  std::size_t pos = 0;
  while ((pos = text.find("lease {", pos)) != std::string_view::npos) {
    const std::size_t end = text.find('}', pos);
    const std::string_view block = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end;
    std::string iface, server;
    std::optional<std::int64_t> lease_time, expire;
    std::istringstream lines{std::string(block)};
    std::string line;
    while (std::getline(lines, line, ';')) {
      std::string_view l = trim(line);
      if (l.starts_with("lease {")) l = trim(l.substr(7));
      if (l.starts_with("interface ")) iface = std::string(trim(l.substr(10)));
      else if (l.starts_with("option dhcp-server-identifier ")) server = std::string(trim(l.substr(30)));
      else if (l.starts_with("option dhcp-lease-time ")) lease_time = to_int(l.substr(23));
      else if (l.starts_with("expire ")) expire = dhclient_time(l.substr(7));
    }
    // A name that starts with a quote loses its first and last characters, so the quoted form
    // matches the bare interface name.
    if (iface.size() >= 2 && iface.front() == '"') iface = iface.substr(1, iface.size() - 2);
    // A block without a server or a parseable expiry is skipped; a missing lease time only moves
    // obtained to the expiry.
    if (iface != interface || server.empty() || !expire) continue;
    last = LeaseFacts{server, obtained_at(*expire, lease_time), *expire};
  }
  return last;
}

// Reads key=value lines, and a later duplicate key replaces an earlier one. Example: written 1000
// and LIFETIME=3600 give obtained 1000 and expires 4600. A missing, unparseable or overflowing
// lifetime, or no SERVER_ADDRESS, gives none.
std::optional<LeaseFacts> parse_networkd_lease(std::string_view text, std::int64_t written) {
  std::string server;
  std::optional<std::int64_t> lifetime;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = trim(std::string_view(line).substr(0, eq)), value = trim(std::string_view(line).substr(eq + 1));
    if (key == "SERVER_ADDRESS") server = std::string(value);
    if (key == "LIFETIME") lifetime = to_int(value);
  }
  const auto expires = lifetime ? checked_add(written, *lifetime) : std::nullopt;
  if (server.empty() || !expires) return std::nullopt;
  return LeaseFacts{server, written, *expires};
}

std::optional<LeaseFacts> parse_nmcli_dhcp4(std::string_view text) {
  std::string server;
  std::optional<std::int64_t> expiry, lease_time;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Expects lines like DHCP4.OPTION[5]:dhcp_lease_time = 3600: the text after the first colon is
    // split at " = " into key and value.
    const std::string_view option = std::string_view(line).substr(colon + 1);
    const auto eq = option.find(" = ");
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(option.substr(0, eq)), value = trim(option.substr(eq + 3));
    if (key == "dhcp_server_identifier") server = std::string(value);
    if (key == "expiry") expiry = to_int(value);
    if (key == "dhcp_lease_time") lease_time = to_int(value);
  }
  if (server.empty() || !expiry) return std::nullopt;
  return LeaseFacts{server, obtained_at(*expiry, lease_time), *expiry};
}

// Lists class/net under the configured sysfs root and skips entries whose ifindex file is missing
// or not an integer. Interfaces without a lease stay in the list with dhcp_enabled 0 and zeroed
// lease fields.
std::expected<std::vector<AdapterInfo>, AdaptersInfoFailure> LinuxAdaptersInfoSource::adapters() const {
  std::vector<AdapterInfo> out;
  std::error_code ec;
  for (fs::directory_iterator it(settings_.sysfs_root + "/class/net", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto index_text = read_file(it->path() / "ifindex");
    auto index = index_text ? to_int(*index_text) : std::nullopt;
    if (!index) continue;
    AdapterInfo info;
    info.index = static_cast<std::uint32_t>(*index);
    if (auto lease = lease_for(settings_, name, info.index)) {
      info.dhcp_enabled = 1;
      info.dhcp_server = address_field(lease->server);
      info.lease_obtained = lease->obtained;
      info.lease_expires = lease->expires;
    }
    out.push_back(info);
  }
  if (out.empty()) return std::unexpected(AdaptersInfoFailure{true, 232, 0});  // no IPv4 adapters: ERROR_NO_DATA
  // Directory order is unspecified, so the list is sorted by interface index to give a stable
  // order.
  std::ranges::sort(out, {}, &AdapterInfo::index);
  return out;
}

}  // namespace pal::windows_wrappers
