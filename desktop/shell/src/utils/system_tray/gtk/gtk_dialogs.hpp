// The dialog facility and clipboard on GTK: GtkFileChooserNative for saving, GtkMessageDialog of
// the default (information) kind for messages, the CLIPBOARD selection for text. On the GTK thread.
#pragma once

#include "desktop/shell/src/shell/dialogs.hpp"

namespace tarnwick_desktop::utils::system_tray::gtk {

class GtkDialogs final : public shell::DialogFacility {
 public:
  void save_file(shell::SaveDialogOptions options, std::function<void(std::optional<std::filesystem::path>)> done) override;
  void message(shell::MessageDialogOptions options, std::function<void(bool confirmed)> done) override;
};

class GtkClipboardText final : public shell::Clipboard {
 public:
  std::expected<void, std::string> write_text(std::string text) override;
};

}  // namespace tarnwick_desktop::utils::system_tray::gtk
