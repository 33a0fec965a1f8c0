// The window module's one entry point: what the program calls after loading qev_zeruz_window.so.
#include "desktop/shell/src/shell/gtk/gtk_backend.hpp"
#include "desktop/shell/src/shell/window_module.hpp"
#include "desktop/shell/src/utils/system_tray/gtk/program_tray.hpp"

namespace {

using namespace tarnwick_desktop::shell;

// Opens the display before building the back end, so the calling thread is the UI thread when the
// constructor runs there; if the display fails, its reason is returned and no back end is made.
std::expected<std::shared_ptr<Backend>, std::string> open_gtk_window_backend(const WindowBackendOptions& options) {
  if (auto display = gtk::open_display(); !display) return std::unexpected(display.error());
  return std::make_shared<gtk::GtkBackend>(options);
}

constexpr WindowModule kGtkWindowModule{
    kWindowModuleBuild,
    &open_gtk_window_backend,
    &tarnwick_desktop::utils::system_tray::gtk::create_program_tray,
};

}  // namespace

// Exported by name with C linkage, so the program can find the module table after loading the
// library.
extern "C" __attribute__((visibility("default"))) const WindowModule* qev_zeruz_window_module_v1() {
  return &kGtkWindowModule;
}
