// The XEmbed back end: a GtkStatusIcon docked in the screen's XEmbed tray. It reports clicks with
// their button and state, double clicks, hovering (its tooltip query, answered with no tooltip) as
// the pointer's entry, and the icon's geometry with every event; a right click pops up the menu,
// and the program hears when that menu is up and when it has closed.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "desktop/shell/src/utils/system_tray/gtk/gtk_menu.hpp"
#include "desktop/shell/src/utils/system_tray/gtk/gtk_tray.hpp"

// GtkStatusIcon is deprecated in GTK 3, and it is the XEmbed tray's only client in GTK.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace tarnwick_desktop::utils::system_tray::gtk {
namespace {

class XEmbedTray final : public TrayBackend {
 public:
  ~XEmbedTray() override {
    if (swap_source_) g_source_remove(swap_source_);
    if (closed_source_) g_source_remove(closed_source_);
    for (GtkWidget* menu : {menu_, pending_}) {
      if (!menu) continue;
      g_signal_handlers_disconnect_by_data(menu, this);
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    if (icon_) g_object_unref(icon_);
  }

  std::string_view name() const override { return "xembed"; }
  bool reports_pointer_entry() const override { return true; }

  std::expected<void, std::string> create(TrayIconSettings settings) override {
    if (icon_) return std::unexpected(std::string("The tray icon exists already"));
    handlers_ = std::move(settings.handlers);
    menu_event_ = handlers_.menu_event;
    if (auto set = set_menu(std::move(settings.menu)); !set) return set;
    GdkPixbuf* pixbuf = pixbuf_of(settings.image);
    icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    gtk_status_icon_set_name(icon_, settings.id.c_str());
    // The tooltip query is how GTK tells of the pointer resting on the icon; no tooltip is shown.
    gtk_status_icon_set_has_tooltip(icon_, TRUE);
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "query-tooltip", G_CALLBACK(on_query_tooltip), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
    gtk_status_icon_set_visible(icon_, TRUE);
    return {};
  }

  std::expected<void, std::string> set_menu(TrayMenu menu) override {
    GtkWidget* next = build_gtk_menu(menu, &menu_event_);
    g_object_ref_sink(next);
    g_signal_connect(next, "hide", G_CALLBACK(on_menu_hidden), this);
    // A menu the user has open stays until it closes: the pointer resting on the icon asks for a
    // new one while it is up, and destroying it would close it under the pointer.
    if (menu_ && gtk_widget_get_visible(menu_)) {
      discard(pending_);
      pending_ = next;
      return {};
    }
    discard(menu_);
    menu_ = next;
    return {};
  }

 private:
  static void discard(GtkWidget*& menu) {
    if (!menu) return;
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    menu = nullptr;
  }

  // The open menu closed: the one made meanwhile takes its place once the chosen item (activated
  // after its menu hides) has run.
  static void on_menu_hidden(GtkWidget*, gpointer data) {
    auto* self = static_cast<XEmbedTray*>(data);
    self->report_closed_later();
    if (!self->pending_ || self->swap_source_) return;
    self->swap_source_ = g_idle_add(+[](gpointer tray) -> gboolean {
      auto* me = static_cast<XEmbedTray*>(tray);
      me->swap_source_ = 0;
      if (me->pending_ && !(me->menu_ && gtk_widget_get_visible(me->menu_))) {
        discard(me->menu_);
        me->menu_ = me->pending_;
        me->pending_ = nullptr;
      }
      return G_SOURCE_REMOVE;
    }, self);
  }

  // The menu's grab gave the keyboard back as the menu hid; the focus events that brings are
  // still on their way. Once the server has answered a round trip they are queued, and an idle
  // source runs only after the queued events have been handled: then the program is told.
  void report_closed_later() {
    if (!menu_up_ || closed_source_) return;
    closed_source_ = g_idle_add(+[](gpointer tray) -> gboolean {
      auto* me = static_cast<XEmbedTray*>(tray);
      if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
      me->closed_source_ = g_idle_add(+[](gpointer again) -> gboolean {
        auto* tray_again = static_cast<XEmbedTray*>(again);
        tray_again->closed_source_ = 0;
        tray_again->report_shown(false);
        return G_SOURCE_REMOVE;
      }, me);
      return G_SOURCE_REMOVE;
    }, this);
  }

  void report_shown(bool shown) {
    menu_up_ = shown;
    if (handlers_.menu_shown) handlers_.menu_shown(shown);
  }

  // The icon's place in physical pixels.
  TrayRect rect() const {
    GdkRectangle area{};
    GdkScreen* screen = nullptr;
    if (!gtk_status_icon_get_geometry(icon_, &screen, &area, nullptr)) return {};
    int scale = 1;
    if (GdkDisplay* display = gdk_display_get_default()) {
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, area.x, area.y)) {
        scale = gdk_monitor_get_scale_factor(monitor);
      }
    }
    return {static_cast<double>(area.x) * scale, static_cast<double>(area.y) * scale,
            static_cast<double>(area.width) * scale, static_cast<double>(area.height) * scale};
  }

  void deliver(TrayIconEvent event) const {
    event.rect = rect();
    if (handlers_.icon_event) handlers_.icon_event(event);
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* button, gpointer data) {
    const auto* self = static_cast<XEmbedTray*>(data);
    TrayIconEvent event;
    switch (button->button) {
      case 1: event.button = MouseButton::Left; break;
      case 2: event.button = MouseButton::Middle; break;
      case 3: event.button = MouseButton::Right; break;
      default: return FALSE;
    }
    event.timestamp = button->time;
    if (button->type == GDK_2BUTTON_PRESS) {
      event.kind = TrayIconEvent::Kind::DoubleClick;
    } else if (button->type == GDK_BUTTON_PRESS) {
      event.kind = TrayIconEvent::Kind::Click;
      event.button_state = MouseButtonState::Down;
    } else if (button->type == GDK_BUTTON_RELEASE) {
      event.kind = TrayIconEvent::Kind::Click;
      event.button_state = MouseButtonState::Up;
    } else {
      return FALSE;  // the third press of a triple click
    }
    self->deliver(event);
    return FALSE;  // so that a right press still pops up the menu
  }

  static gboolean on_query_tooltip(GtkStatusIcon*, gint, gint, gboolean, GtkTooltip*, gpointer data) {
    auto* self = static_cast<XEmbedTray*>(data);
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::Enter;
    event.timestamp = gtk_get_current_event_time();
    self->deliver(event);
    return FALSE;
  }

  static void on_popup_menu(GtkStatusIcon* icon, guint button, guint activate_time, gpointer data) {
    auto* self = static_cast<XEmbedTray*>(data);
    // Said before the grab is taken, so the focus it takes from a window is already held back. A
    // close still to be reported belongs to the menu before: this one is up now.
    if (self->closed_source_) {
      g_source_remove(self->closed_source_);
      self->closed_source_ = 0;
    }
    self->report_shown(true);
    gtk_menu_popup(GTK_MENU(self->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, activate_time);
    // A menu that could not take its grab is not shown, and no hiding will tell of it.
    if (!gtk_widget_get_visible(self->menu_)) self->report_closed_later();
  }

  TrayHandlers handlers_;
  std::function<void(std::string_view)> menu_event_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* pending_ = nullptr;  // made while menu_ was open
  guint swap_source_ = 0;
  bool menu_up_ = false;     // the program has been told the menu is up
  guint closed_source_ = 0;  // telling it the menu has closed
};

}  // namespace

std::shared_ptr<TrayBackend> make_xembed_tray() { return std::make_shared<XEmbedTray>(); }

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  const Atom atom = XInternAtom(x, selection.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

}  // namespace tarnwick_desktop::utils::system_tray::gtk
