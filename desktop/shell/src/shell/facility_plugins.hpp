// The shell's facility plugins, registered after the store and the single-instance lock in this
// order: shell open, window positioning, dialogs, notifications, file system, clipboard. Shell open
// and the file system serve the bridge (its `shell.open`, `fs.readFile` and `path.resolveResource`);
// positioning, dialogs and the clipboard get their windowed side from the tray; notifications have no
// user here, so theirs is an empty registration.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/src/shell/builder.hpp"

namespace tarnwick_desktop::shell {

class FacilityPlugin final : public Plugin {
 public:
  using Init = std::function<std::expected<void, std::string>(const AppHandle& app)>;
  explicit FacilityPlugin(std::string name, Init init = {}) : name_(std::move(name)), init_(std::move(init)) {}

  std::string_view name() const override { return name_; }
  std::expected<std::optional<int>, std::string> initialize(const AppHandle& app) override;

 private:
  std::string name_;
  Init init_;
};

// The six, in registration order: "shell", "positioner", "dialog", "notification", "fs", "clipboard".
std::vector<std::unique_ptr<Plugin>> facility_plugins();

}  // namespace tarnwick_desktop::shell
