#include "desktop/shell/src/shell/window_module.hpp"

#include "runtime/src/utils/program_files.hpp"

#include <dlfcn.h>

#include <string_view>
#include <system_error>

namespace tarnwick_desktop::shell {
namespace {

using WindowModuleEntry = const WindowModule* (*)();

std::string loader_error() {
  const char* reason = ::dlerror();
  return reason ? reason : "unknown reason";
}

std::expected<const WindowModule*, std::string> open_window_module(const std::filesystem::path& path) {
  // RTLD_NOW: a symbol the module needs and this program lacks fails the load here, not a call later.
  // RTLD_GLOBAL: the toolkit's libraries are where the modules GTK and GIO load for themselves (input
  // methods, settings back ends, accessibility) may look for them, as in a program linked with them.
  // RTLD_NODELETE: GTK and GLib cannot be unloaded once they have run.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  if (!handle) return std::unexpected("cannot load the window module " + path.string() + ": " + loader_error());
  auto entry = reinterpret_cast<WindowModuleEntry>(::dlsym(handle, kWindowModuleEntry));
  if (!entry) {
    return std::unexpected("the window module " + path.string() + " has no entry point " + kWindowModuleEntry + ": " +
                           loader_error());
  }
  const WindowModule* module = entry();
  if (!module || !module->build || std::string_view(module->build) != kWindowModuleBuild) {
    // Its code reaches into this program's, so a module of another build cannot be used.
    return std::unexpected("the window module " + path.string() + " belongs to build " +
                           (module && module->build ? module->build : "(none)") + ", not to this program's (" +
                           kWindowModuleBuild + ")");
  }
  return module;
}

}  // namespace

std::vector<std::filesystem::path> window_module_candidates(const std::filesystem::path& exe) {
  return tarnwick::utils::program_file_candidates(exe, kWindowModuleFile);
}

std::expected<const WindowModule*, std::string> load_window_module_from(const std::vector<std::filesystem::path>& candidates) {
  if (candidates.empty()) return std::unexpected(std::string("no place to look for the window module"));
  std::error_code ec;
  for (const auto& candidate : candidates) {
    // The first one present is the one: a broken module is reported, never passed over.
    if (std::filesystem::exists(candidate, ec)) return open_window_module(candidate);
  }
  // None present: the loader's own words for the first place, and where else it was looked for.
  auto missing = open_window_module(candidates.front());
  if (missing) return missing;
  std::string error = std::move(missing.error());
  for (std::size_t i = 1; i < candidates.size(); ++i) error += (i == 1 ? " (nor at " : ", ") + candidates[i].string();
  if (candidates.size() > 1) error += ")";
  return std::unexpected(std::move(error));
}

std::expected<const WindowModule*, std::string> load_window_module() {
  static const std::expected<const WindowModule*, std::string> loaded = []() -> std::expected<const WindowModule*, std::string> {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot find the window module: /proc/self/exe: " + ec.message());
    return load_window_module_from(window_module_candidates(exe));
  }();
  return loaded;
}

}  // namespace tarnwick_desktop::shell
