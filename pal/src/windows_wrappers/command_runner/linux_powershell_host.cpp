/*
 * Answers a fixed set of PowerShell command texts on Linux by reading sysfs, procfs and an
 * os-release file, and by asking nmcli for LAN profiles. execute strips the UTF-8 prefix, matches
 * the command exactly and dispatches to a builder that writes JSON or netsh-style text in the
 * Windows shapes. The settings given at construction supply the root paths, the nmcli path and the
 * command timeout.
 */
#include "pal/src/windows_wrappers/command_runner/linux_powershell_host.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pal/src/windows_wrappers/linux_files.hpp"

namespace pal::windows_wrappers {
namespace {

namespace fs = std::filesystem;



// Absent values become JSON null rather than an empty string.
nlohmann::json text_or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

ProgramOutput ok(std::string out) { return ProgramOutput{0, std::move(out), ""}; }

}  // namespace

std::optional<std::string> os_release_value(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The key must be followed directly by '=', so PRETTY_NAME does not match a line
    // PRETTY_NAME_X=...; the first matching line wins, and a file that cannot be opened gives
    // none.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    // Drops the first and last characters when the value opens with a quote, so
    // PRETTY_NAME="Debian" gives Debian.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

std::string LinuxPowerShellHost::net_adapters_json() const {
  nlohmann::json list = nlohmann::json::array();
  std::vector<fs::path> links;
  std::error_code ec;
  for (fs::directory_iterator it(settings_.sysfs_root + "/class/net", ec), end; !ec && it != end; it.increment(ec)) links.push_back(it->path());
  // Sorted by ifindex; an interface whose index cannot be read sorts as 0, ahead of the rest.
  std::ranges::sort(links, {}, [](const fs::path& p) { return read_number(p / "ifindex").value_or(0); });
  for (const fs::path& link : links) {
    const auto type = read_number(link / "type").value_or(0);
    if (type == 772) continue;  // loopback
    const bool wireless = fs::exists(link / "wireless", ec) || fs::exists(link / "phy80211", ec);
    nlohmann::json a;
    a["Name"] = link.filename().string();
    a["InterfaceGuid"] = link.filename().string();
    a["DriverVersion"] = read_trimmed(link / "device" / "driver" / "module" / "version").value_or("");
    const auto operstate = read_trimmed(link / "operstate").value_or("unknown");
    const auto carrier = read_number(link / "carrier");
    // With a carrier file, 1 means connected and any other number gives 2; without one, an
    // operstate of down gives 2 and anything else gives 0.
    a["MediaConnectState"] = carrier ? (*carrier == 1 ? 1 : 2) : (operstate == "down" ? 2 : 0);
    const bool link_up = carrier.value_or(0) == 1;
    const auto duplex = read_trimmed(link / "duplex");
    // Duplex is reported only on an up link, and only the values full and half map to true and
    // false.
    a["FullDuplex"] = !link_up || !duplex ? nlohmann::json(nullptr)
                      : *duplex == "full" ? nlohmann::json(true)
                      : *duplex == "half" ? nlohmann::json(false)
                                          : nlohmann::json(nullptr);
    const auto speed = read_number(link / "speed");
    // sysfs gives Mb/s, so 1000 becomes 1000000000 bit/s; a zero or negative speed gives null.
    a["TransmitLinkSpeed"] = link_up && speed && *speed > 0 ? nlohmann::json(static_cast<std::uint64_t>(*speed) * 1000000ULL)
                                                            : nlohmann::json(nullptr);
    // Hardware type 1 is Ethernet: with a wireless or phy80211 entry it is written as Wi-Fi (71),
    // otherwise as Ethernet (6); every other type is written as 1.
    a["InterfaceType"] = type == 1 ? (wireless ? 71 : 6) : 1;
    list.push_back(std::move(a));
  }
  return list.dump(2) + "\n";
}

std::string LinuxPowerShellHost::computer_info_json() const {
  nlohmann::json info;
  info["CsName"] = text_or_null(read_trimmed(settings_.procfs_root + "/sys/kernel/hostname"));
  info["OsName"] = text_or_null(os_release_value(settings_.os_release, "PRETTY_NAME"));
  info["CsModel"] = text_or_null(read_trimmed(settings_.sysfs_root + "/class/dmi/id/product_name"));
  return info.dump(2) + "\n";
}

ProgramOutput LinuxPowerShellHost::lan_profiles(const std::string& interface) const {
  bool dot1x = false;
  std::error_code ec;
  if (!settings_.nmcli.empty() && fs::exists(settings_.nmcli, ec)) {
    auto connection = run_program(settings_.nmcli, {"-g", "GENERAL.CONNECTION", "device", "show", interface}, settings_.command_timeout);
    if (connection && connection->exit_code == 0) {
      std::string name = connection->standard_output;
      while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
      if (!name.empty()) {
        // Any non-whitespace output for the connection's 802-1x.eap setting means 802.1X is
        // configured; a failure of either nmcli call leaves it Disabled.
        auto eap = run_program(settings_.nmcli, {"-g", "802-1x.eap", "connection", "show", "id", name}, settings_.command_timeout);
        dot1x = eap && eap->exit_code == 0 && eap->standard_output.find_first_not_of(" \r\n") != std::string::npos;
      }
    }
  }
  // Written with CRLF line ends, in the netsh layout that the caller parses.
  return ok("Profile on interface " + interface + "\r\n    802.1X                    : " + (dot1x ? "Enabled" : "Disabled") + "\r\n");
}

std::expected<ProgramOutput, std::error_code> LinuxPowerShellHost::execute(const std::string& script) const {
  const std::string_view command = strip_utf8_prefix(script);
  if (command == kGetNetAdapter) return ok(net_adapters_json());
  if (command == kGetComputerInfo) return ok(computer_info_json());
  if (command == kGetManufacturer) {
    auto vendor = read_trimmed(settings_.sysfs_root + "/class/dmi/id/sys_vendor");
    if (!vendor) return ProgramOutput{1, "", "The system vendor is not known on this machine\n"};
    return ok(*vendor + "\n");
  }
  if (command.starts_with(kLanProfilesPrefix)) {
    // A name that is not a well-formed quoted literal ending the text falls through to the
    // unanswered message.
    if (auto name = parse_single_quoted(command.substr(kLanProfilesPrefix.size()))) return lan_profiles(*name);
  }
  return ProgramOutput{1, "", "The command is not answered on this platform: " + std::string(command) + "\n"};
}

}  // namespace pal::windows_wrappers
