// The headless shell: no window, no tray. The main thread runs the event loop (posted tasks and
// exit requests, in order). With nobody to show them to, every event meant for the front end is
// logged with its name and payload, at INFO (at DEBUG when it repeats the one before it), and once
// set-up is done the back end announces the front end as live itself, so notices held for it are
// released to the log.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "desktop/shell/src/shell/backend.hpp"

namespace tarnwick_desktop::shell {

class HeadlessBackend final : public Backend {
 public:
  void attach(BackendSinks sinks) override;
  bool emit(std::string_view event, std::string_view payload_json) override;
  void create_window(const WindowDefinition& window) override;
  bool has_window(std::string_view label) const override;
  bool window_action(std::string_view label, WindowAction action) override;
  // No window is real here: each of these answers kNoSuchWindow.
  WindowResult<void> set_size(std::string_view label, LogicalSize size) override;
  WindowResult<void> set_position(std::string_view label, PhysicalPosition position) override;
  WindowResult<PhysicalSize> outer_size(std::string_view label) override;
  WindowResult<bool> is_visible(std::string_view label) override;
  WindowResult<std::optional<Monitor>> current_monitor(std::string_view label) override;
  std::vector<Monitor> monitors() override { return {}; }
  void request_exit(std::optional<int> code) override;
  void post(std::function<void()> task) override;
  int run(std::function<void(const RunEvent&)> on_event) override;

 private:
  struct Item {
    std::function<void()> task;        // a posted task, or
    std::optional<int> exit_code;      // an exit request
    bool is_exit = false;
  };

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  std::set<std::string, std::less<>> windows_;
  BackendSinks sinks_;
  // The event and payload of the latest message for the window.
  std::optional<std::pair<std::string, std::string>> last_message_;
};

}  // namespace tarnwick_desktop::shell
