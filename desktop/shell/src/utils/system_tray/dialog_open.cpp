#include "desktop/shell/src/utils/system_tray/dialog_open.hpp"

#include <mutex>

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

}  // namespace tarnwick_desktop::utils::system_tray
