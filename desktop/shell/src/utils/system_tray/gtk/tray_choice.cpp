/*
 * Reads the tray settings from the environment and picks the host's back end. An explicit
 * TARNWICK_TRAY value is followed as given. Otherwise the session bus is asked for a
 * StatusNotifierWatcher, then the X screen for an XEmbed tray. With neither, the
 * StatusNotifierItem is used with a note explaining why.
 */
#include <gio/gio.h>

#include <cstdlib>

#include "desktop/shell/src/utils/system_tray/gtk/gtk_tray.hpp"

namespace tarnwick_desktop::utils::system_tray::gtk {

std::expected<TraySettings, std::string> TraySettings::from_environment(std::string application_id) {
  TraySettings settings;
  settings.application_id = std::move(application_id);
  // Only an absolute path is taken; a relative or empty value leaves runtime_dir empty.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') settings.runtime_dir = runtime;
  const char* host = std::getenv("TARNWICK_TRAY");
  const std::string value = host ? host : "";
  // Unset or empty means auto.
  if (value.empty() || value == "auto") {
    settings.host = TrayHost::Auto;
  } else if (value == "sni") {
    settings.host = TrayHost::StatusNotifier;
  } else if (value == "xembed") {
    settings.host = TrayHost::XEmbed;
  } else {
    // Comparisons are case-sensitive, so "SNI" is refused.
    return std::unexpected("TARNWICK_TRAY must be auto, sni or xembed, not \"" + value + "\"");
  }
  return settings;
}

bool status_notifier_watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // Asks the bus daemon whether the watcher's name has an owner, waiting at most 2000 ms; any
  // failure counts as no watcher.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

TrayChoice choose_tray_backend(const TraySettings& settings) {
  switch (settings.host) {
    case TrayHost::StatusNotifier: return {make_status_notifier_tray(settings), std::nullopt};
    case TrayHost::XEmbed: return {make_xembed_tray(), std::nullopt};
    case TrayHost::Auto: break;
  }
  // The watcher is probed first, so when both hosts exist the StatusNotifierItem wins.
  if (status_notifier_watcher_present()) return {make_status_notifier_tray(settings), std::nullopt};
  if (xembed_tray_present()) return {make_xembed_tray(), std::nullopt};
  return {make_status_notifier_tray(settings),
          "No StatusNotifierWatcher on the session bus and no XEmbed tray on the screen: the tray icon shows once a "
          "StatusNotifier host starts"};
}

}  // namespace tarnwick_desktop::utils::system_tray::gtk
