/*
 * Builds GTK menus and images for the tray. Each TrayMenu item becomes a labelled GtkMenuItem that
 * carries its id as object data. One captureless activate handler reads that id back and passes it
 * to the shared chosen callback. pixbuf_of copies RGBA bytes into GLib memory that the pixbuf
 * frees itself.
 */
#include "desktop/shell/src/utils/system_tray/gtk/gtk_menu.hpp"

#include <cstring>

namespace tarnwick_desktop::utils::system_tray::gtk {

GtkWidget* build_gtk_menu(const TrayMenu& menu, const std::function<void(std::string_view)>* chosen) {
  GtkWidget* widget = gtk_menu_new();
  for (const auto& item : menu.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    // The id copy is freed with the widget by g_free.
    g_object_set_data_full(G_OBJECT(entry), "tarnwick-tray-item", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
                       const auto* handler = static_cast<const std::function<void(std::string_view)>*>(data);
                       const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(activated), "tarnwick-tray-item"));
                       // A null or empty handler, or a missing id, makes the choice do nothing.
                       if (handler && *handler && id) (*handler)(id);
                     }),
                     const_cast<std::function<void(std::string_view)>*>(chosen));
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
  }
  gtk_widget_show_all(widget);
  return widget;
}

GdkPixbuf* pixbuf_of(const TrayImage& image) {
  // Four bytes per pixel: width 16 gives stride 64, and rgba must hold width*height*4 bytes.
  const int stride = image.width * 4;
  auto* bytes = static_cast<guchar*>(g_malloc(image.rgba.size()));
  std::memcpy(bytes, image.rgba.data(), image.rgba.size());
  return gdk_pixbuf_new_from_data(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, stride,
                                  [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
}

}  // namespace tarnwick_desktop::utils::system_tray::gtk
