// A shell back end and the dialog facility and clipboard whose user is a test: windows with a
// visibility, a position, an outer size and a monitor the test sets, the screen's monitors; a
// journal of what the program did to them; tasks posted to the "UI thread" that the test runs
// with pump(); dialogs that stay open until the test answers them.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/shell/src/shell/backend.hpp"
#include "desktop/shell/src/shell/dialogs.hpp"

namespace tarnwick_desktop::testing_support {

class ScriptedShell final : public shell::Backend {
 public:
  struct Window {
    bool visible = false;
    shell::PhysicalPosition position{};
    shell::PhysicalSize outer_size{380, 600};
    std::optional<shell::Monitor> monitor;
  };

  // One 1920 x 1080 monitor with a 40-pixel panel at the bottom.
  static shell::Monitor full_hd() { return {{0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0}; }

  ScriptedShell() {
    windows["main"].monitor = full_hd();
    windows["about"].monitor = full_hd();
  }

  void attach(shell::BackendSinks sinks) override { sinks_ = std::move(sinks); }
  bool emit(std::string_view, std::string_view) override { return true; }
  void create_window(const shell::WindowDefinition& window) override { windows.try_emplace(window.label); }
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return windows.contains(std::string(label));
  }
  bool window_action(std::string_view label, shell::WindowAction action) override {
    std::lock_guard lock(mutex_);
    auto it = windows.find(std::string(label));
    if (it == windows.end() || failing.contains(std::string(shell::window_action_name(action)))) return false;
    journal.push_back(std::string(shell::window_action_name(action)) + " " + std::string(label));
    if (action == shell::WindowAction::Show) {
      it->second.visible = true;
      if (auto size = size_when_shown.find(label); size != size_when_shown.end()) it->second.outer_size = size->second;
    }
    if (action == shell::WindowAction::Hide) it->second.visible = false;
    return true;
  }
  shell::WindowResult<void> set_size(std::string_view label, shell::LogicalSize) override {
    if (auto window = find(label); !window) return std::unexpected(window.error());
    return {};
  }
  shell::WindowResult<void> set_position(std::string_view label, shell::PhysicalPosition position) override {
    if (failing.contains("set_position")) return std::unexpected(std::string("the window manager refused"));
    auto window = find(label);
    if (!window) return std::unexpected(window.error());
    std::lock_guard lock(mutex_);
    (*window)->position = position;
    journal.push_back("move " + std::string(label) + " " + std::to_string(position.x) + "," + std::to_string(position.y));
    return {};
  }
  shell::WindowResult<shell::PhysicalSize> outer_size(std::string_view label) override {
    auto window = find(label);
    if (!window) return std::unexpected(window.error());
    return (*window)->outer_size;
  }
  shell::WindowResult<bool> is_visible(std::string_view label) override {
    if (failing.contains("is_visible")) return std::unexpected(std::string("the display went away"));
    auto window = find(label);
    if (!window) return std::unexpected(window.error());
    return (*window)->visible;
  }
  shell::WindowResult<std::optional<shell::Monitor>> current_monitor(std::string_view label) override {
    auto window = find(label);
    if (!window) return std::unexpected(window.error());
    return (*window)->monitor;
  }
  std::vector<shell::Monitor> monitors() override {
    std::lock_guard lock(mutex_);
    return screen;
  }
  void request_exit(std::optional<int> code) override {
    std::lock_guard lock(mutex_);
    exit_requests.push_back(code);
  }
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  int run(std::function<void(const shell::RunEvent&)>) override { return 0; }

  // Runs what was posted to the UI thread so far (and what that posts); the number run.
  int pump() {
    int ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return ran;
        task = std::move(posted_.front());
        posted_.pop_front();
      }
      task();
      ++ran;
    }
  }
  std::vector<std::optional<int>> exits() const {
    std::lock_guard lock(mutex_);
    return exit_requests;
  }
  std::vector<std::string> actions() const {
    std::lock_guard lock(mutex_);
    return journal;
  }

  std::map<std::string, Window, std::less<>> windows;
  // The display's monitors.
  std::vector<shell::Monitor> screen{full_hd()};
  std::set<std::string, std::less<>> failing;  // action names, "set_position", "is_visible"
  // A window that gets its real size only when first shown (GTK's before it is realised).
  std::map<std::string, shell::PhysicalSize, std::less<>> size_when_shown;
  std::vector<std::string> journal;
  std::vector<std::optional<int>> exit_requests;

 private:
  shell::WindowResult<Window*> find(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows.find(label);
    if (it == windows.end()) return std::unexpected(std::string(shell::kNoSuchWindow));
    return &it->second;
  }
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  shell::BackendSinks sinks_;
};

// Dialogs stay open until answered; the test sees each one's options.
class ScriptedDialogs final : public shell::DialogFacility {
 public:
  struct Open {
    std::optional<shell::SaveDialogOptions> save;
    std::optional<shell::MessageDialogOptions> message;
    std::function<void(std::optional<std::filesystem::path>)> save_done;
    std::function<void(bool)> message_done;
  };

  void save_file(shell::SaveDialogOptions options, std::function<void(std::optional<std::filesystem::path>)> done) override {
    std::lock_guard lock(mutex_);
    open_.push_back({std::move(options), std::nullopt, std::move(done), {}});
  }
  void message(shell::MessageDialogOptions options, std::function<void(bool)> done) override {
    std::lock_guard lock(mutex_);
    open_.push_back({std::nullopt, std::move(options), {}, std::move(done)});
  }

  std::vector<Open> open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return open_.size();
  }
  // Closes the oldest open dialog with the answer.
  void answer_save(std::optional<std::filesystem::path> path) { take().save_done(std::move(path)); }
  void answer_message(bool confirmed) { take().message_done(confirmed); }

 private:
  Open take() {
    std::lock_guard lock(mutex_);
    Open first = std::move(open_.front());
    open_.erase(open_.begin());
    return first;
  }
  mutable std::mutex mutex_;
  std::vector<Open> open_;
};

class RecordingClipboard final : public shell::Clipboard {
 public:
  std::expected<void, std::string> write_text(std::string text) override {
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
    return {};
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace tarnwick_desktop::testing_support
