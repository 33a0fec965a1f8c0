// The set-up hook's tray step on a windowed shell: the host's back end (TARNWICK_TRAY), GTK's
// dialogs and clipboard, the vault asked only once the privileged set-up has completed; the default
// icon also becomes both windows' icon.
#pragma once

#include <asio/any_io_executor.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/shell/window_icon.hpp"

namespace tarnwick_desktop::utils::system_tray::gtk {

// Makes the tray; the note to log once logging runs (why no host shows it yet), or the failure.
std::expected<std::optional<std::string>, std::string> create_program_tray(const AppHandle& app,
                                                                           std::optional<shell::WindowIcon> icon,
                                                                           asio::any_io_executor blocking,
                                                                           std::function<bool()> vault_ready);

}  // namespace tarnwick_desktop::utils::system_tray::gtk
