// qev_zeruz: the desktop program.
#include <memory>

#include "desktop/shell/src/app_context.hpp"
#include "desktop/shell/src/lib.hpp"
#include "desktop/shell/src/shell/assets/asset_table.hpp"
#include "desktop/shell/src/shell/assets/content_security_policy.hpp"
#include "desktop/shell/src/shell/gtk/gtk_backend.hpp"
#include "desktop/shell/src/utils/system_tray/gtk/program_tray.hpp"
#include "runtime/src/utils/memory_release.hpp"

namespace {

std::expected<std::shared_ptr<tarnwick_desktop::shell::Backend>, std::string> open_window_backend(
    const tarnwick_desktop::ShellSettings& settings) {
  using namespace tarnwick_desktop::shell;
  if (auto display = gtk::open_display(); !display) return std::unexpected(display.error());
  gtk::GtkBackendSettings window;
  window.assets = &assets::embedded_assets();
  window.csp = std::string(assets::content_security_policy());
  window.scope.resource_dir = settings.resource_dir;
#ifdef TARNWICK_UI_DEV_SERVER
  window.scope.own_origin = "http://127.0.0.1:5173";
#endif
  window.version = std::string(tarnwick_desktop::kAppVersion);
#ifndef NDEBUG
  window.debug_build = true;
#endif
  return std::make_shared<gtk::GtkBackend>(std::move(window));
}

}  // namespace

int main() {
  // Before any thread starts, so that every arena follows it.
  tarnwick::utils::memory::tune_allocator();
  tarnwick_desktop::EntryHooks hooks;
  hooks.open_window_backend = open_window_backend;
  hooks.create_tray = tarnwick_desktop::utils::system_tray::gtk::create_program_tray;
  return tarnwick_desktop::run_program(hooks);
}
