// The administrator's preferences for the window, as the privileged service reads them from the
// machine-wide settings.
#pragma once

#include <optional>
#include <string>

namespace tarnwick_desktop {

struct Preferences {
  bool show_advanced_section = false;
  std::optional<std::string> custom_logo_url;

  // {"showAdvancedSection":false,"customLogoUrl":null}: both keys always, in this order.
  std::string to_json() const;

  bool operator==(const Preferences&) const = default;
};

}  // namespace tarnwick_desktop
