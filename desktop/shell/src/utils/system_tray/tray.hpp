// The program's tray icon: its creation, its three-item menu and the rule that rebuilds it, and
// what the icon's own events do to the `main` window. Everything here runs on the UI thread; the
// menu items' actions are tray_actions.hpp.
#pragma once

#include <asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/shell/dialogs.hpp"
#include "desktop/shell/src/shell/window_icon.hpp"
#include "desktop/shell/src/utils/logging/log_archives.hpp"
#include "desktop/shell/src/utils/secret_store/secret_access.hpp"
#include "desktop/shell/src/utils/system_tray/tray_backend.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/uuid.hpp"

namespace tarnwick_desktop::utils::system_tray {

inline constexpr std::string_view log_target = "tarnwick_desktop::utils::system_tray";

inline constexpr std::string_view kTrayId = "tray";
inline constexpr std::string_view kLogsItem = "logs";
inline constexpr std::string_view kAboutItem = "about";
inline constexpr std::string_view kClearStateItem = "clear_state";
inline constexpr std::string_view kUploadLogsLabel = "Upload Logs";
inline constexpr std::string_view kSaveLogsLabel = "Save Logs to File";
inline constexpr std::string_view kAboutLabel = "About";
inline constexpr std::string_view kResetLabel = "Reset Zeruz";
inline constexpr std::string_view kNoDefaultAppIcon = "No default app icon";

// What the tray and its actions work with. The program's come from TrayParts::for_program; tests
// hand in their own vault, dialogs and archive folder.
struct TrayParts {
  std::shared_ptr<TrayBackend> backend;
  std::shared_ptr<shell::DialogFacility> dialogs;
  std::shared_ptr<shell::Clipboard> clipboard;
  // Where dialogs' follow-ups run (writing an archive, destroying the vault, ending the program).
  asio::any_io_executor blocking;
  // Runs a task on the UI thread (what GTK must do after a follow-up).
  std::function<void(std::function<void()>)> post_to_ui;
  secret_store::SecretAccess secrets;
  std::function<std::expected<void, std::string>()> destroy_vault;
  std::function<logging::logging_system::ArchiveSources()> archive_sources;
  std::function<tarnwick::TarnwickResult<tarnwick::Uuid>()> device_uid;
  // Whether the privileged set-up has completed: until then the vault is not asked (a hung service
  // answers each read only after its exchange's time-out). Empty: ready.
  std::function<bool()> vault_ready;

  // The vault of the privileged service, the started logging system's folder, the machine's device
  // UID, the UI thread of the application's back end; `vault_ready` is left to the caller.
  static TrayParts for_program(const AppHandle& app, std::shared_ptr<TrayBackend> backend,
                               std::shared_ptr<shell::DialogFacility> dialogs,
                               std::shared_ptr<shell::Clipboard> clipboard, asio::any_io_executor blocking);
};

// The tray as application state, made by create_tray_icon.
class Tray {
 public:
  explicit Tray(TrayParts parts) : parts_(std::move(parts)) {}
  const TrayParts& parts() const { return parts_; }
  bool vault_ready() const { return !parts_.vault_ready || parts_.vault_ready(); }

 private:
  TrayParts parts_;
};

// The menu: "logs" ("Upload Logs" when a provisioned device is stored, else "Save Logs to File"),
// "about", "clear_state".
TrayMenu build_tray_menu(bool device_stored);
// With the label from the vault at this moment (blocking: up to four requests), or "Save Logs to
// File" while the vault is not ready.
TrayMenu build_tray_menu(const AppHandle& app);

// Creates the icon ("tray", a copy of `icon`, the menu) and keeps the tray as application state.
// Fails with kNoDefaultAppIcon without an icon, or with the back end's failure. The `main` window
// is placed at its anchor.
std::expected<void, std::string> create_tray_icon(const AppHandle& app, TrayParts parts,
                                                  std::optional<shell::WindowIcon> icon);

// The icon-event handler: a left release toggles `main`, the pointer's entry rebuilds the menu,
// and every event but a double click leaves its rectangle with the positioner.
void handle_tray_icon_event(const AppHandle& app, const TrayIconEvent& event);

// The provisioned device was stored or removed, or the privileged set-up completed: where the back
// end reports no pointer entry, the menu is rebuilt now (read off the UI thread, set on it).
// Nothing without a tray. Any thread.
void provisioned_device_changed(const AppHandle& app);
// The privileged set-up completed (`vault_ready` answers true from now on): the menu is rebuilt as
// above, whatever the back end.
void vault_became_ready(const AppHandle& app);

}  // namespace tarnwick_desktop::utils::system_tray
