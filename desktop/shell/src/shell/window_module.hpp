// The windowed shell as the program sees it before loading it. GTK, WebKitGTK and the tray library
// cost a headless agent most of its memory (their file pages), so they live in a module of their own,
// `qev_zeruz_window.so`, that the program loads only once a window is chosen. The module exports one
// C entry point, `kWindowModuleEntry`, answering a table of what it makes: the window back end and
// the tray. Everything else the module uses (the bridge, the tray's actions, logging) it takes from
// the executable that loaded it, so the two must come from the same build: the table carries the
// build it was made by, and the loader refuses another.
#pragma once

#include <asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/shell/assets/asset_table.hpp"
#include "desktop/shell/src/shell/backend.hpp"
#include "desktop/shell/src/shell/bridge/permissions.hpp"
#include "desktop/shell/src/shell/window_icon.hpp"

namespace tarnwick_desktop::shell {

// The module's file name, and the name of its entry point (a C function taking nothing and
// answering `const WindowModule*`).
inline constexpr const char* kWindowModuleFile = "qev_zeruz_window.so";
inline constexpr const char* kWindowModuleEntry = "qev_zeruz_window_module_v1";

// What the window back end is made with.
struct WindowBackendOptions {
  const assets::AssetTable* assets = nullptr;  // what the own scheme serves
  std::string csp;                             // sent with every own-scheme response; empty: none
  bridge::BridgeScope scope;                   // the pages' origin and $RESOURCE
  std::string version;                         // app.getVersion
  bool debug_build = false;                    // developer tools and WebKit's context menu
};

struct WindowModule {
  // The build the module belongs to (kWindowModuleBuild of that build).
  const char* build;
  // On the main thread, which becomes the UI thread: opens the display and makes the back end, or
  // says why there is none.
  std::expected<std::shared_ptr<Backend>, std::string> (*open_window_backend)(const WindowBackendOptions& options);
  // The windowed shell's tray, on the main thread, made with the context's icon, the blocking pool
  // for its dialogs' follow-ups and whether the privileged set-up has completed; the note to log
  // once logging runs (why no host shows the icon yet), or the failure.
  std::expected<std::optional<std::string>, std::string> (*create_tray)(const AppHandle& app,
                                                                       std::optional<WindowIcon> icon,
                                                                       asio::any_io_executor blocking,
                                                                       std::function<bool()> vault_ready);
};

// This build's identity (the release and the commit), compiled into the program and the module alike.
inline constexpr const char* kWindowModuleBuild = TARNWICK_WINDOW_MODULE_BUILD;

// Where the module is looked for, in order, for the executable at `exe`: beside it (a build folder),
// then `../lib/qev_zeruz/` from its folder (an install: /usr/bin/qev_zeruz, /usr/lib/qev_zeruz/).
std::vector<std::filesystem::path> window_module_candidates(const std::filesystem::path& exe);

// Loads the module of the running executable (once: later calls answer the same table). The
// failure names the file and the loader's own reason.
std::expected<const WindowModule*, std::string> load_window_module();
// The same from the given places (tests).
std::expected<const WindowModule*, std::string> load_window_module_from(const std::vector<std::filesystem::path>& candidates);

}  // namespace tarnwick_desktop::shell
