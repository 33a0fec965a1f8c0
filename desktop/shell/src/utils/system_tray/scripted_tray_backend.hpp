// A tray back end whose host is a test: it keeps what the program gave it (the settings, every menu
// it was handed) and delivers the events the test makes up. It can be told to refuse.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/src/utils/system_tray/tray_backend.hpp"

namespace tarnwick_desktop::utils::system_tray {

class ScriptedTrayBackend final : public TrayBackend {
 public:
  explicit ScriptedTrayBackend(bool reports_pointer_entry = true) : reports_entry_(reports_pointer_entry) {}

  std::string_view name() const override { return "scripted"; }
  bool reports_pointer_entry() const override { return reports_entry_; }
  std::expected<void, std::string> create(TrayIconSettings settings) override {
    if (refuse_create) return std::unexpected(*refuse_create);
    menus.push_back(settings.menu);
    created = std::move(settings);
    return {};
  }
  std::expected<void, std::string> set_menu(TrayMenu menu) override {
    if (refuse_set_menu) return std::unexpected(*refuse_set_menu);
    menus.push_back(std::move(menu));
    return {};
  }

  // The host's side.
  void choose(std::string_view item_id) const {
    if (created && created->handlers.menu_event) created->handlers.menu_event(item_id);
  }
  void deliver(const TrayIconEvent& event) const {
    if (created && created->handlers.icon_event) created->handlers.icon_event(event);
  }
  // The menu popped up by the program (true) or closed with the focus back (false).
  void show_menu(bool shown) const {
    if (created && created->handlers.menu_shown) created->handlers.menu_shown(shown);
  }
  // The menu the icon shows now.
  std::optional<TrayMenu> current_menu() const {
    if (menus.empty()) return std::nullopt;
    return menus.back();
  }

  std::optional<std::string> refuse_create;
  std::optional<std::string> refuse_set_menu;
  std::optional<TrayIconSettings> created;
  std::vector<TrayMenu> menus;  // at creation, then each replacement

 private:
  bool reports_entry_;
};

}  // namespace tarnwick_desktop::utils::system_tray
