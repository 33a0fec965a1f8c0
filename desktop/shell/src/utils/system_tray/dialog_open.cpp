/*
 * Keeps two process-wide flags, each a function-local static made on first use and guarded by its
 * own mutex so any thread may call in. The dialog flag is a plain boolean. The menu flag has its
 * own list of labels: menu_opened empties it, hold_back_focus_loss adds to it while the menu is
 * open, focus_regained removes from it, and menu_closed hands it back.
 */
#include "desktop/shell/src/utils/system_tray/dialog_open.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tarnwick_desktop::utils::system_tray {
namespace {

// A C++ mutex is not poisoned by a holder that failed, so every read and write succeeds.
struct DialogOpen {
  std::mutex mutex;
  bool open = false;
};

DialogOpen& dialog_open() {
  static DialogOpen flag;
  return flag;
}

struct MenuOpen {
  std::mutex mutex;
  bool open = false;
  std::vector<std::string> without_focus;  // lost the focus while the menu was up
};

MenuOpen& menu_open() {
  static MenuOpen flag;
  return flag;
}

}  // namespace

bool is_dialog_open() {
  auto& flag = dialog_open();
  std::lock_guard lock(flag.mutex);
  return flag.open;
}

void set_dialog_open(bool open) {
  auto& flag = dialog_open();
  std::lock_guard lock(flag.mutex);
  flag.open = open;
}

void menu_opened() {
  auto& flag = menu_open();
  std::lock_guard lock(flag.mutex);
  flag.open = true;
  flag.without_focus.clear();
}

bool hold_back_focus_loss(std::string_view label) {
  auto& flag = menu_open();
  std::lock_guard lock(flag.mutex);
  if (!flag.open) return false;
  // A label is added only once, so each window keeps the place of its first loss; a repeated loss
  // still answers true.
  if (std::ranges::find(flag.without_focus, label) == flag.without_focus.end()) flag.without_focus.emplace_back(label);
  return true;
}

void focus_regained(std::string_view label) {
  auto& flag = menu_open();
  std::lock_guard lock(flag.mutex);
  // std::erase removes every equal entry; an unknown label is a no-op, whether or not the menu is
  // up.
  std::erase(flag.without_focus, label);
}

std::vector<std::string> menu_closed() {
  auto& flag = menu_open();
  std::lock_guard lock(flag.mutex);
  flag.open = false;
  // std::exchange moves the list out and leaves an empty one behind.
  return std::exchange(flag.without_focus, {});
}

}  // namespace tarnwick_desktop::utils::system_tray
