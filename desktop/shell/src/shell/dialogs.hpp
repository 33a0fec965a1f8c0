// The shell's native dialogs and clipboard. A dialog opens without waiting and calls its follow-up
// once, on the UI thread, when the user closes it; whoever opened it moves lengthy follow-up work
// elsewhere. Every call is made on the UI thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarnwick_desktop::shell {

struct SaveDialogOptions {
  std::string title;
  std::string proposed_name;  // no filters, no starting folder
};

// A message box of the default kind. One button (`ok_label`), or two when `cancel_label` is set.
struct MessageDialogOptions {
  std::string title;
  std::string text;
  std::string ok_label = "OK";
  std::optional<std::string> cancel_label = std::nullopt;
};

class DialogFacility {
 public:
  virtual ~DialogFacility() = default;
  // The chosen path, none when the dialog was cancelled or closed.
  virtual void save_file(SaveDialogOptions options,
                         std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  // True only when the OK button was chosen; closing the box is false.
  virtual void message(MessageDialogOptions options, std::function<void(bool confirmed)> done) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::expected<void, std::string> write_text(std::string text) = 0;
};

}  // namespace tarnwick_desktop::shell
