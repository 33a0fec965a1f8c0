/*
 * Carries out the tray menu's choices: saving or uploading the logs, showing the About window, and
 * resetting. Each handler gets the Tray from application state and keeps it alive through the
 * shared pointers captured by every queued lambda. Dialogs open on the UI thread with a callback;
 * the work after an answer is posted to the blocking executor, and anything shown afterwards goes
 * back through post_to_ui. A shared dialog-open flag is set before a dialog opens and cleared once
 * its follow-up is done. While the flag is set, the logs and reset items are ignored.
 */
#include "desktop/shell/src/utils/system_tray/tray_actions.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <optional>

#include "desktop/shell/src/utils/provisioned_device/stored_provisioned_device.hpp"
#include "desktop/shell/src/utils/system_tray/dialog_open.hpp"
#include "desktop/shell/src/utils/system_tray/tray.hpp"
#include "desktop/shell/src/utils/window/positioner.hpp"
#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/log.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace tarnwick_desktop::utils::system_tray {
namespace {

// A message box whose answer nobody waits for (the failure dialogs), opened on the UI thread.
void show_error_later(const std::shared_ptr<Tray>& tray, std::string text) {
  // The text is moved into the UI task, and the empty callback ignores the answer.
  tray->parts().post_to_ui([tray, text = std::move(text)]() mutable {
    tray->parts().dialogs->message({.title = std::string(kErrorTitle), .text = std::move(text)}, [](bool) {});
  });
}

void save_logs_to_file(const std::shared_ptr<Tray>& tray) {
  tarnwick::log::info(log_target, "No provisioned device found, prompting user to save logs to file");
  // The flag is set before the dialog opens, so further logs or reset clicks are ignored until one
  // of the paths below clears it.
  set_dialog_open(true);
  tray->parts().dialogs->save_file(
      {std::string(kSaveDialogTitle), std::string(kSaveFileName)}, [tray](std::optional<std::filesystem::path> path) {
        // A cancelled dialog yields no path: the flag is cleared at once and nothing is written.
        if (!path) {
          set_dialog_open(false);
          return;
        }
        // Writing the archive is blocking file work, so it runs off the UI thread. The flag stays
        // set until the write has finished, whether it succeeded or not.
        asio::post(tray->parts().blocking, [tray, path = std::move(*path)] {
          auto saved = logging::logging_system::save_logs_to_file(tray->parts().archive_sources(), path);
          if (!saved) {
            tarnwick::log::error(log_target, "Failed to save logs to file", {{"err", saved.error()}});
            // The failure box is posted to the UI thread, and the flag is cleared right after
            // posting, possibly before that box appears.
            show_error_later(tray, std::string(kSaveFailurePrefix) + saved.error());
          }
          set_dialog_open(false);
        });
      });
}

void ask_for_reset(const AppHandle& app, const std::shared_ptr<Tray>& tray) {
  set_dialog_open(true);
  tray->parts().dialogs->message(
      {std::string(kResetTitle), std::string(kResetText), std::string(kResetButton), std::string(kCancelButton)},
      [app, tray](bool confirmed) {
        // The answer is handled on the blocking executor because destroying the vault and exiting
        // may block. The flag is cleared first, for either answer.
        asio::post(tray->parts().blocking, [app, tray, confirmed] {
          set_dialog_open(false);
          if (!confirmed) return;
          // A reset that cleared nothing must not look done: the user hears why and the program
          // keeps running on the vault it has.
          if (auto destroyed = tray->parts().destroy_vault(); !destroyed) {
            tarnwick::log::error(log_target, "Failed to destroy stronghold while resetting", {{"error", destroyed.error()}});
            show_error_later(tray, std::string(kResetFailurePrefix) + destroyed.error());
            return;
          }
          // The program exits with code 0 only after the vault has been destroyed.
          app.exit(0);
        });
      });
}

std::string shown_device_uid(const Tray& tray) {
  auto uid = tray.parts().device_uid();
  // When the UID cannot be obtained, the text of a default-constructed Uuid is shown instead, so
  // the dialog still opens.
  return uid ? uid->to_string() : tarnwick::Uuid{}.to_string();
}

}  // namespace

void show_about_window(const AppHandle& app) {
  constexpr std::string_view about = "about";
  if (!app.has_window(about)) return;
  // The lambda captures the handle by reference; it is called only within this function.
  auto centre = [&app, about] {
    if (auto moved = window::move_to_anchor(app, about); !moved) {
      tarnwick::log::error(log_target, "Error moving window on tray icon event", {{"error", moved.error()}});
    }
  };
  centre();
  // A failed show returns before the second centring and before the focus.
  if (!app.window_action(about, shell::WindowAction::Show)) {
    tarnwick::log::warn(log_target, "Failed to show about window", {{"error", std::string(shell::kNoSuchWindow)}});
    return;
  }
  // Mapping a window lets the window manager place it (and gives a first-shown window its real
  // size): centred again once shown.
  centre();
  if (!app.window_action(about, shell::WindowAction::SetFocus)) {
    tarnwick::log::warn(log_target, "Failed to focus about window", {{"error", std::string(shell::kNoSuchWindow)}});
  }
}

// Runs as a coroutine. The zip is built on the blocking executor and awaited, then the upload
// function from application state is awaited.
asio::awaitable<void> upload_logs_task(AppHandle app) {
  auto tray = app.state<Tray>();
  if (!tray) co_return;
  std::optional<std::string> failure;

  // The sources function is copied into the blocking task's capture.
  auto sources = tray->parts().archive_sources;
  auto zipping = tarnwick::utils::run_blocking(tray->parts().blocking,
                                               [sources] { return logging::logging_system::zip_all_logs(sources()); });
  auto archive = co_await std::move(zipping);
  if (!archive) {
    failure = archive.error();
  } else if (auto parts = app.state<TrayLogUpload>(); !parts || !parts->upload) {
    failure = tarnwick::TarnwickError::global_state_not_initialized().message();
  } else {
    auto uploading = parts->upload(std::move(*archive));
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) failure = uploaded.error().message();
  }

  if (failure) {
    tarnwick::log::error(log_target, "Failed to upload manual debug logs", {{"err", *failure}});
    // All three failures show the same fixed text, and the detail goes only to the log. The dialog
    // flag was never set on this path.
    show_error_later(tray, std::string(kUploadFailureText));
    co_return;
  }

  tarnwick::log::info(log_target, "Uploading logs");
  // The flag is set only after a successful upload, just before its dialog is queued.
  set_dialog_open(true);
  // The code is read once, and the string is copied into each later lambda.
  const std::string uid = shown_device_uid(*tray);
  tray->parts().post_to_ui([tray, uid] {
    tray->parts().dialogs->message(
        {.title = std::string(kUploadTitle),
         .text = std::string(kUploadText) + "\n\n" + uid,
         .ok_label = std::string(kCopyCodeButton)},
        [tray, uid](bool) {
          // Whatever the button, the flag is cleared on the blocking executor, and the code is
          // then written to the clipboard back on the UI thread.
          asio::post(tray->parts().blocking, [tray, uid] {
            set_dialog_open(false);
            tray->parts().post_to_ui([tray, uid] { (void)tray->parts().clipboard->write_text(uid); });
          });
        });
  });
}

void handle_menu_event(const AppHandle& app, std::string_view item_id) {
  auto tray = app.state<Tray>();
  if (!tray) return;
  if (item_id == kLogsItem) {
    // While a dialog is open, the logs choice is dropped, not queued.
    if (is_dialog_open()) return;
    // Decided from the vault at the moment of the click, not from the item's label.
    if (get_provisioned_device(tray->parts().secrets)) {
      // The coroutine is detached. It fetches the tray again itself, and its queued lambdas keep
      // it alive.
      asio::co_spawn(app.executor(), upload_logs_task(app), asio::detached);
    } else {
      save_logs_to_file(tray);
    }
  } else if (item_id == kAboutItem) {
    // About is not gated by the dialog flag, so it opens even while another dialog is up.
    show_about_window(app);
  } else if (item_id == kClearStateItem) {
    if (is_dialog_open()) return;
    ask_for_reset(app, tray);
  }
}

}  // namespace tarnwick_desktop::utils::system_tray
