// A GtkMenu of the tray's plain items, every one shown (the StatusNotifier library exports only
// visible items), each reporting its id when chosen.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

#include "desktop/shell/src/utils/system_tray/tray_backend.hpp"

namespace tarnwick_desktop::utils::system_tray::gtk {

// A floating reference the caller sinks. `chosen` must outlive the menu.
GtkWidget* build_gtk_menu(const TrayMenu& menu, const std::function<void(std::string_view)>* chosen);

// A GdkPixbuf copy of the image.
GdkPixbuf* pixbuf_of(const TrayImage& image);

}  // namespace tarnwick_desktop::utils::system_tray::gtk
