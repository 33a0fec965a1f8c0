/*
 * Decides whether wired 802.1X is on by running the LAN-profile listing for one interface and
 * scanning its text line by line.
 */
#include "pal/src/network_context/dot1x.hpp"

#include <unicode/unistr.h>

#include "runtime/src/utils/log.hpp"

namespace pal::network_context {

bool lan_profiles_show_8021x_enabled(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A carriage return is dropped only when a newline follows it, so Windows line endings do not
    // reach the lowered line.
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    std::string lower;
    // ICU lowercasing makes the match ignore case, so "802.1X" and "Enabled" both count; both
    // words must appear on the same line.
    icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size()))).toLower().toUTF8String(lower);
    if (lower.find("802.1x") != std::string::npos && lower.find("enabled") != std::string::npos) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

bool is_8021x_enabled(const windows_wrappers::PowerShellHost& host, const network_interface::NetworkInterface& interface) {
  // The friendly name is single-quoted before it is appended to the command prefix.
  const std::string command =
      std::string(windows_wrappers::kLanProfilesPrefix) + windows_wrappers::single_quoted(interface.friendly_name);
  auto output = windows_wrappers::run_command(host, command);
  if (!output) {
    tarnwick::log::warn("pal::network_context::platforms::windows",
                        "netsh lan show profiles failed for interface " + interface.friendly_name + ": " + output.error().message());
    return false;
  }
  return lan_profiles_show_8021x_enabled(*output);
}

}  // namespace pal::network_context
