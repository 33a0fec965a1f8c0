/*
 * Builds the tray's parts and its three-item menu, creates the icon, and reacts to the icon's
 * events and to changes in the stored device or in vault readiness. The logs item's label depends
 * on whether a provisioned device can be read from the vault, which is not asked until vault_ready
 * allows it. Reads that may block run on the blocking executor, and their menu is set on the UI
 * thread through post_to_ui. The Tray becomes application state only after the back end has
 * created the icon, so menu rebuilds and change notifications find no tray before then and return
 * quietly.
 */
#include "desktop/shell/src/utils/system_tray/tray.hpp"

#include <asio/post.hpp>

#include "desktop/shell/src/utils/logging/encryption.hpp"
#include "desktop/shell/src/utils/provisioned_device/stored_provisioned_device.hpp"
#include "desktop/shell/src/utils/secret_store/secret_store.hpp"
#include "desktop/shell/src/utils/secret_store/vault_path.hpp"
#include "desktop/shell/src/utils/system_tray/dialog_open.hpp"
#include "desktop/shell/src/utils/system_tray/tray_actions.hpp"
#include "desktop/shell/src/utils/window/positioner.hpp"
#include "desktop/shell/src/utils/window/window_event.hpp"
#include "desktop/shell/src/shell/backend.hpp"
#include "desktop/vornhelm/src/client/client.hpp"
#include "runtime/src/utils/identity/zeruz_identity.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::utils::system_tray {

TrayParts TrayParts::for_program(const AppHandle& app, std::shared_ptr<TrayBackend> backend,
                                 std::shared_ptr<shell::DialogFacility> dialogs,
                                 std::shared_ptr<shell::Clipboard> clipboard, asio::any_io_executor blocking) {
  TrayParts parts;
  parts.backend = std::move(backend);
  parts.dialogs = std::move(dialogs);
  parts.clipboard = std::move(clipboard);
  parts.blocking = std::move(blocking);
  // The task keeps a copy of the handle and is dropped silently when the handle no longer yields a
  // shell back end.
  parts.post_to_ui = [app](std::function<void()> task) {
    if (auto shell = app.backend()) shell->post(std::move(task));
  };
  parts.secrets = secret_store::secret_access(app);
  // Each call builds its own client and reduces the client's error to its display text, so callers
  // only ever see a string.
  parts.destroy_vault = [app]() -> std::expected<void, std::string> {
    vornhelm::client::Client client;
    if (auto destroyed = client.destroy_stronghold({secret_store::vault_path(app)}); !destroyed) {
      return std::unexpected(destroyed.error().display());
    }
    return {};
  };
  // Both lookups are deferred: the archive sources and the device UID are fetched each time an
  // action asks, not when the parts are built.
  parts.archive_sources = [] { return logging::logging_system::process_archive_sources(); };
  parts.device_uid = [] { return tarnwick::utils::os::generate_device_uid(); };
  return parts;
}

// Only the first item's label varies; the ids stay fixed so the menu handler can match them
// whatever the label. For example, device_stored false gives logs/"Save Logs to File", then about
// and clear_state.
TrayMenu build_tray_menu(bool device_stored) {
  return TrayMenu{{
      {std::string(kLogsItem), std::string(device_stored ? kUploadLogsLabel : kSaveLogsLabel)},
      {std::string(kAboutItem), std::string(kAboutLabel)},
      {std::string(kClearStateItem), std::string(kResetLabel)},
  }};
}

namespace {

// Any failure to read the device (not stored, unreadable, no service) means none is stored.
bool device_stored(const Tray& tray) {
  // The readiness check comes first, so the vault read below is skipped entirely until set-up
  // completes.
  if (!tray.vault_ready()) return false;
  return get_provisioned_device(tray.parts().secrets).has_value();
}

// Reads the vault and sets the menu on the calling thread; the icon-event handler calls it when
// the pointer enters the icon.
void rebuild_menu(const Tray& tray) {
  // Building cannot fail here (the menu is a plain value); the host may refuse it.
  if (auto set = tray.parts().backend->set_menu(build_tray_menu(device_stored(tray))); !set) {
    tarnwick::log::error(log_target, "Error setting tray menu", {{"error", set.error()}});
  }
}

// Shows a hidden `main` at the icon, or hides a visible one.
void toggle_main_window(const AppHandle& app) {
  constexpr std::string_view main = "main";
  // With no `main` window there is nothing to toggle. A failed visibility query counts as hidden,
  // so the window is shown.
  if (!app.has_window(main)) return;
  if (auto visible = app.window_is_visible(main); visible && *visible) {
    if (!app.window_action(main, shell::WindowAction::Hide)) {
      tarnwick::log::error(log_target, "Error hiding window", {{"error", std::string(shell::kNoSuchWindow)}});
    }
    return;
  }
  // Show, focus and move each run even when an earlier step failed; each failure is only logged.
  if (!app.window_action(main, shell::WindowAction::Show)) {
    tarnwick::log::error(log_target, "Error showing webview window", {{"error", std::string(shell::kNoSuchWindow)}});
  }
  if (!app.window_action(main, shell::WindowAction::SetFocus)) {
    tarnwick::log::error(log_target, "Error focusing webview window", {{"error", std::string(shell::kNoSuchWindow)}});
  }
  // The move comes after showing, so a window that was hidden is also placed at the anchor.
  if (auto moved = window::move_to_anchor(app, main); !moved) {
    tarnwick::log::error(log_target, "Error moving window on tray icon event", {{"error", moved.error()}});
  }
}

// The tray is passed by shared pointer so that both queued lambdas keep it alive until the menu is
// set. The vault read runs on the blocking executor, and set_menu then runs on the UI thread,
// where the back end is called.
void rebuild_off_ui_thread(std::shared_ptr<Tray> tray) {
  const auto& parts = tray->parts();
  asio::post(parts.blocking, [tray] {
    TrayMenu menu = build_tray_menu(device_stored(*tray));
    // The built menu is moved into the UI task; `mutable` lets set_menu take it by move.
    tray->parts().post_to_ui([tray, menu = std::move(menu)]() mutable {
      if (auto set = tray->parts().backend->set_menu(std::move(menu)); !set) {
        tarnwick::log::error(log_target, "Error setting tray menu", {{"error", set.error()}});
      }
    });
  });
}

}  // namespace

// A missing tray counts as no stored device, so before the icon exists the logs item reads "Save
// Logs to File".
TrayMenu build_tray_menu(const AppHandle& app) {
  auto tray = app.state<Tray>();
  return build_tray_menu(tray && device_stored(*tray));
}

std::expected<void, std::string> create_tray_icon(const AppHandle& app, TrayParts parts,
                                                  std::optional<shell::WindowIcon> icon) {
  // The tray is built first so the initial menu can be read through its parts, but app.state can
  // find it only after the back end succeeds.
  auto tray = std::make_shared<Tray>(std::move(parts));
  // Readiness is sampled before the initial read and the creation, so a set-up that completes
  // meanwhile is noticed below.
  const bool vault_was_ready = tray->vault_ready();
  // This initial read runs on the calling thread. While the vault is not ready it returns at once
  // with no device.
  TrayMenu menu = build_tray_menu(device_stored(*tray));
  if (!icon) return std::unexpected(std::string(kNoDefaultAppIcon));
  // The icon's pixels are copied into an owned buffer, because the settings carry the TrayImage by
  // value.
  TrayImage image{std::vector<std::uint8_t>(icon->rgba.begin(), icon->rgba.end()), icon->width, icon->height};

  // The rectangle store is registered before create, so events the host sends during creation can
  // already be recorded.
  app.manage(std::make_shared<window::TrayRectangle>());
  TrayIconSettings settings{
      std::string(kTrayId),
      std::move(image),
      std::move(menu),
      false,
      TrayHandlers{
          [app](std::string_view item_id) { handle_menu_event(app, item_id); },
          [app](const TrayIconEvent& event) { handle_tray_icon_event(app, event); },
          [app](bool shown) {
            // True marks the menu as open; false goes, with the handle, to the window-event code.
            if (shown) {
              menu_opened();
            } else {
              window::window_event::tray_menu_closed(app);
            }
          },
      },
  };
  // On failure the back end's text is returned and the tray is never kept, so later notifications
  // find no tray.
  if (auto created = tray->parts().backend->create(std::move(settings)); !created) return created;
  app.manage(tray);
  // The set-up may have completed while the icon was made, before anyone could find the tray.
  if (!vault_was_ready && tray->vault_ready()) rebuild_off_ui_thread(tray);
  // Until the host reports where the icon is, `main` waits in the notification area's usual corner.
  (void)window::move_to_anchor(app, "main");
  return {};
}

void handle_tray_icon_event(const AppHandle& app, const TrayIconEvent& event) {
  using Kind = TrayIconEvent::Kind;
  // Only a left-button release toggles; a press, another button or a double click does not.
  // Pointer entry rebuilds the menu at once, so the label matches the vault as the host shows it.
  if (event.kind == Kind::Click && event.button == MouseButton::Left && event.button_state == MouseButtonState::Up) {
    toggle_main_window(app);
  } else if (event.kind == Kind::Enter) {
    if (auto tray = app.state<Tray>()) rebuild_menu(*tray);
  }
  // Each event, after its own handling, is passed to the rectangle store when that state exists.
  if (auto rectangle = app.state<window::TrayRectangle>()) rectangle->record(event);
}

void provisioned_device_changed(const AppHandle& app) {
  auto tray = app.state<Tray>();
  // Hosts that report pointer entry rebuild on hover instead, so for them this returns without
  // doing anything.
  if (!tray || tray->parts().backend->reports_pointer_entry()) return;
  rebuild_off_ui_thread(std::move(tray));
}

void vault_became_ready(const AppHandle& app) {
  // Readiness matters on every back end, because a menu built before set-up completed always
  // carries the save-logs label.
  if (auto tray = app.state<Tray>()) rebuild_off_ui_thread(std::move(tray));
}

}  // namespace tarnwick_desktop::utils::system_tray
