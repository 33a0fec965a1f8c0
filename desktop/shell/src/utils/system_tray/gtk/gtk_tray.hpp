// The tray on a GTK desktop. Two hosts exist on Linux: a StatusNotifierItem host (the item is
// exported over D-Bus through libayatana-appindicator; Debian 12's library reports menu choices
// only: no click, no pointer entry, no rectangle) and an XEmbed tray (a GtkStatusIcon: clicks with
// button and state, double clicks, hovering as the pointer's entry, the icon's geometry).
//
// TARNWICK_TRAY picks one: `sni`, `xembed`, or `auto` (the default): the StatusNotifierItem when a
// StatusNotifierWatcher is on the session bus, else the XEmbed icon when an XEmbed tray holds the
// screen's tray selection, else the StatusNotifierItem (it shows once a host starts), with the
// reason kept for the log. Everything here runs on the GTK thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/src/utils/system_tray/tray_backend.hpp"

namespace tarnwick_desktop::utils::system_tray::gtk {

enum class TrayHost { Auto, StatusNotifier, XEmbed };

struct TraySettings {
  TrayHost host = TrayHost::Auto;
  // The application identifier: the folder of the item's image under $XDG_RUNTIME_DIR.
  std::string application_id;
  std::string runtime_dir;  // $XDG_RUNTIME_DIR; empty: the system's temporary folder

  // TARNWICK_TRAY and XDG_RUNTIME_DIR; an unknown TARNWICK_TRAY value is the failure's text.
  static std::expected<TraySettings, std::string> from_environment(std::string application_id);
};

struct TrayChoice {
  std::shared_ptr<TrayBackend> backend;
  // Why the choice was made where it may surprise (no host at all), for the log once it runs.
  std::optional<std::string> note;
};

// Chooses and makes the back end (nothing is shown before create()).
TrayChoice choose_tray_backend(const TraySettings& settings);

std::shared_ptr<TrayBackend> make_status_notifier_tray(const TraySettings& settings);
std::shared_ptr<TrayBackend> make_xembed_tray();

// What is on the desktop now.
bool status_notifier_watcher_present();
bool xembed_tray_present();

}  // namespace tarnwick_desktop::utils::system_tray::gtk
