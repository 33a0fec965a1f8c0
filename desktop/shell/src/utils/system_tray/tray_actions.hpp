// What the tray menu's items do: save the logs to a file or upload them, show the About window,
// reset the agent. Dialogs open on the UI thread without waiting; their follow-ups run on the
// blocking pool, and what GTK must do afterwards (the clipboard) is posted back to the UI thread.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/logging/debug_log_upload.hpp"

namespace tarnwick_desktop::utils::system_tray {

inline constexpr std::string_view kSaveDialogTitle = "Save Logs";
inline constexpr std::string_view kSaveFileName = "qev_zeruz_logs.zip";
inline constexpr std::string_view kErrorTitle = "Error";
inline constexpr std::string_view kSaveFailurePrefix = "Failed to save logs: ";
inline constexpr std::string_view kResetTitle = "Confirm Reset";
inline constexpr std::string_view kResetText =
    "This completely clears the configuration associated with the agent on this device, you will need to go "
    "through the provisioning process again. Are you sure you'd like to continue?";
inline constexpr std::string_view kResetButton = "Reset";
inline constexpr std::string_view kCancelButton = "Cancel";
inline constexpr std::string_view kResetFailurePrefix = "Failed to reset Zeruz: ";
inline constexpr std::string_view kUploadTitle = "Uploading Debug Logs";
inline constexpr std::string_view kUploadText = "Please provide the support team with the following code:";
inline constexpr std::string_view kCopyCodeButton = "Copy Code";
inline constexpr std::string_view kUploadFailureText = "An error occurred while uploading the debug logs";

// The runtime's debug-log upload with the running runtime's backend client, handed to the
// application's state by the runtime system once the runtime runs.
struct TrayLogUpload {
  std::function<asio::awaitable<tarnwick::TarnwickResult<void>>(std::string archive)> upload;
};

// The menu-event handler, by item id: "logs", "about", "clear_state"; any other id does nothing.
void handle_menu_event(const AppHandle& app, std::string_view item_id);

// The upload action, on the application's executor; ends once its dialog has opened.
asio::awaitable<void> upload_logs_task(AppHandle app);

// Centres the `about` window on its monitor, shows and focuses it.
void show_about_window(const AppHandle& app);

}  // namespace tarnwick_desktop::utils::system_tray
