/*
 * Writes Preferences as a two-key JSON object for the front end, with an unset logo URL written as
 * null.
 */
#include "desktop/shell/src/utils/system_information/preferences.hpp"

#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick_desktop {

std::string Preferences::to_json() const {
  tarnwick::json::Writer w;
  w.begin_object();
  w.key("showAdvancedSection").boolean(show_advanced_section);
  w.key("customLogoUrl");
  if (custom_logo_url) w.string(*custom_logo_url);
  else w.null();
  w.end_object();
  return w.take();
}

}  // namespace tarnwick_desktop
