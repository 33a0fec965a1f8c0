// The notification-area icon as the program sees it, whichever host shows it: created once with an
// id, an image and a menu; its menu replaced; its events (menu items chosen, clicks and pointer
// movement with the icon's rectangle) handed back. The StatusNotifierItem back end reports menu
// choices only; the XEmbed one reports everything; tests script one of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_desktop::utils::system_tray {

// Owned RGBA pixels, 4 bytes each, rows top to bottom.
struct TrayImage {
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool operator==(const TrayMenuItem&) const = default;
};

// A flat menu of plain, enabled items, in order.
struct TrayMenu {
  std::vector<TrayMenuItem> items;
  bool operator==(const TrayMenu&) const = default;
};

// The icon's place on the screen in physical pixels, as the host reports it.
struct TrayRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const TrayRect&) const = default;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Move;
  MouseButton button = MouseButton::Left;          // Click, DoubleClick
  MouseButtonState button_state = MouseButtonState::Up;  // Click
  TrayRect rect{};
  // The input's X server time, so that a window shown in answer may take the focus; 0 when unknown.
  std::uint32_t timestamp = 0;
};

struct TrayHandlers {
  std::function<void(std::string_view item_id)> menu_event;
  std::function<void(const TrayIconEvent& event)> icon_event;
  // Where the program pops the menu up itself (XEmbed): true as it pops up, false once it has
  // closed and the focus its grab took has come back. A host that shows the menu in its own process
  // never calls it.
  std::function<void(bool shown)> menu_shown;
};

struct TrayIconSettings {
  std::string id;
  TrayImage image;
  TrayMenu menu;
  bool menu_on_left_click = false;
  TrayHandlers handlers;
};

// Called on the UI thread only; handlers run there too.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual std::string_view name() const = 0;
  // Whether the host tells the program that the pointer entered the icon (and so clicks and the
  // icon's rectangle). Without it the menu is rebuilt when the program changes what it shows.
  virtual bool reports_pointer_entry() const = 0;
  // Creates and shows the icon; the failure's text. Called once.
  virtual std::expected<void, std::string> create(TrayIconSettings settings) = 0;
  // Replaces the icon's menu; the failure's text (also before create()).
  virtual std::expected<void, std::string> set_menu(TrayMenu menu) = 0;
};

}  // namespace tarnwick_desktop::utils::system_tray
