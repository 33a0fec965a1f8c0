// qev_zeruz: the desktop program. The windowed shell is a module it loads only when a window is
// chosen (shell/window_module.hpp); headless, none of the window's libraries is mapped.
#include <sys/prctl.h>

#include <memory>

#include "desktop/shell/src/app_context.hpp"
#include "desktop/shell/src/lib.hpp"
#include "desktop/shell/src/shell/assets/asset_table.hpp"
#include "desktop/shell/src/shell/assets/content_security_policy.hpp"
#include "desktop/shell/src/shell/window_module.hpp"
#include "runtime/src/utils/descriptor_limit.hpp"
#include "runtime/src/utils/memory_release.hpp"

namespace {

tarnwick_desktop::shell::WindowBackendOptions window_backend_options(const tarnwick_desktop::ShellSettings& settings) {
  using namespace tarnwick_desktop::shell;
  WindowBackendOptions window;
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
  return window;
}

}  // namespace

int main() {
  // First of all: no other process of this user may attach to the program, read its memory or
  // inject code once the privileged service has checked it (it refuses a traced client). Its /proc
  // entries become root's; each thread therefore names itself (/proc/self/task/TID/comm is no
  // longer this user's to write).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Before any thread starts, so that every arena follows it.
  tarnwick::utils::memory::tune_allocator();
  // The session's soft limit of 1024 descriptors would leave little room beside the connections
  // the local RPC port may hold. Nothing is logged yet: a failure leaves the limit as it was.
  (void)tarnwick::utils::raise_descriptor_limit();
  tarnwick_desktop::EntryHooks hooks;
  hooks.load_window_module = [] { return tarnwick_desktop::shell::load_window_module(); };
  hooks.window_backend_options = window_backend_options;
  return tarnwick_desktop::run_program(hooks);
}
