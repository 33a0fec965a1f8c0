/*
 * Sets up the tray for a program with GTK windows. When the app's back end is GTK and an icon is
 * given, that icon also goes to the windows. It then reads the tray settings, chooses the host's
 * back end, and passes it to create_tray_icon with GTK dialogs, the clipboard and the blocking
 * executor. On success it returns the choice's note for the caller to log.
 */
#include "desktop/shell/src/utils/system_tray/gtk/program_tray.hpp"

#include "desktop/shell/src/app_context.hpp"
#include "desktop/shell/src/shell/gtk/gtk_backend.hpp"
#include "desktop/shell/src/utils/system_tray/gtk/gtk_dialogs.hpp"
#include "desktop/shell/src/utils/system_tray/gtk/gtk_tray.hpp"
#include "desktop/shell/src/utils/system_tray/tray.hpp"

namespace tarnwick_desktop::utils::system_tray::gtk {

std::expected<std::optional<std::string>, std::string> create_program_tray(const AppHandle& app,
                                                                           std::optional<shell::WindowIcon> icon,
                                                                           asio::any_io_executor blocking,
                                                                           std::function<bool()> vault_ready) {
  // The default icon is both windows' icon too.
  if (auto window_shell = std::dynamic_pointer_cast<shell::gtk::GtkBackend>(app.backend()); window_shell && icon) {
    window_shell->set_window_icon(std::vector<unsigned char>(icon->rgba.begin(), icon->rgba.end()), icon->width,
                                  icon->height);
  }
  auto settings = TraySettings::from_environment(std::string(kApplicationId));
  // An unknown TARNWICK_TRAY value fails here, before any back end is made.
  if (!settings) return std::unexpected(settings.error());
  TrayChoice choice = choose_tray_backend(*settings);
  auto parts = TrayParts::for_program(app, choice.backend, std::make_shared<GtkDialogs>(),
                                      std::make_shared<GtkClipboardText>(), std::move(blocking));
  // Set after for_program, so this replaces whatever vault_ready it filled in.
  parts.vault_ready = std::move(vault_ready);
  if (auto created = create_tray_icon(app, std::move(parts), icon); !created) return std::unexpected(created.error());
  return choice.note;
}

}  // namespace tarnwick_desktop::utils::system_tray::gtk
