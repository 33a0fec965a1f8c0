// The windowed shell: GTK 3 windows, each holding one WebKitGTK web view that shows the front end
// from the program's own scheme (zeruz://localhost/), served from the embedded asset table. GTK is
// single-threaded: the main thread runs its loop, and every other thread reaches it only by posting
// to its main context (post(), or run_on_ui_and_wait() for an answer).
//
// For the GTK side of other facilities (tray, dialogs, clipboard, window positioning): get the back
// end with `std::dynamic_pointer_cast<shell::gtk::GtkBackend>(app.backend())` (null when headless),
// then call gtk_window()/web_view() on the UI thread only, from a task given to post() or
// run_on_ui_and_wait().
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/src/shell/assets/asset_table.hpp"
#include "desktop/shell/src/shell/backend.hpp"
#include "desktop/shell/src/shell/bridge/bridge_host.hpp"
#include "desktop/shell/src/shell/window_module.hpp"

namespace tarnwick_desktop::shell::gtk {

// The own scheme's name: pages come from zeruz://localhost/.
inline constexpr std::string_view kOwnScheme = "zeruz";

// What the back end is made with: the record the window module is given.
using GtkBackendSettings = WindowBackendOptions;

// Opens the display for GTK (gtk_init_check) on the calling thread, which becomes the UI thread;
// the error says why there is none.
std::expected<void, std::string> open_display();

class GtkBackend final : public Backend {
 public:
  // The display must be open (open_display()); called on the UI thread.
  explicit GtkBackend(GtkBackendSettings settings);
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  void attach(BackendSinks sinks) override;
  bool emit(std::string_view event, std::string_view payload_json) override;
  void create_window(const WindowDefinition& window) override;
  bool has_window(std::string_view label) const override;
  bool window_action(std::string_view label, WindowAction action) override;
  WindowResult<void> set_size(std::string_view label, LogicalSize size) override;
  WindowResult<void> set_position(std::string_view label, PhysicalPosition position) override;
  WindowResult<PhysicalSize> outer_size(std::string_view label) override;
  WindowResult<bool> is_visible(std::string_view label) override;
  WindowResult<std::optional<Monitor>> current_monitor(std::string_view label) override;
  std::vector<Monitor> monitors() override;
  void request_exit(std::optional<int> code) override;
  void post(std::function<void()> task) override;
  int run(std::function<void(const RunEvent&)> on_event) override;
  bool windowed() const override { return true; }

  // UI thread only: the GTK window and the web view of a label, null when there is none.
  GtkWindow* gtk_window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;
  // Runs `task` on the UI thread and waits until it has run (at once when called there). After the
  // loop has ended it returns without running it.
  void run_on_ui_and_wait(const std::function<void()>& task);
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
  // The windows' icon (and that of windows made later): RGBA pixels, rows top to bottom, not
  // premultiplied. Any thread.
  void set_window_icon(std::vector<unsigned char> rgba, int width, int height);

  struct WindowState;

 private:
  void drain_posted();
  void load_windows();
  void window_gone(const std::string& label);
  // Hands a window's event to the window-event hook (UI thread).
  void window_event(WindowState* state, WindowEventKind kind);
  void deliver_to_pages(const std::string& event, const std::string& payload_json);
  WindowState* find(std::string_view label) const;
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

  GtkBackendSettings settings_;
  std::thread::id ui_thread_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<bridge::BridgeHost> bridge_;
  std::map<std::string, std::unique_ptr<WindowState>, std::less<>> windows_;  // UI thread only

  mutable std::mutex mutex_;
  BackendSinks sinks_;
  std::set<std::string, std::less<>> live_;  // labels of windows that exist, for any thread
  std::deque<std::function<void()>> posted_;
  bool drain_scheduled_ = false;
  int pending_exits_ = 0;
  std::atomic<bool> ended_{false};

  GdkPixbuf* icon_ = nullptr;  // UI thread only
  GMainLoop* loop_ = nullptr;
  std::function<void(const RunEvent&)> on_event_;
  int status_ = 0;
};

}  // namespace tarnwick_desktop::shell::gtk
