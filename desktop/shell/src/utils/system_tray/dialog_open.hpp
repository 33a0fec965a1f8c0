// DIALOG_OPEN: whether a dialog the tray opened (the save dialog, the reset confirmation, the
// upload code) is on screen, so that the tray opens no second one and the windows' focus rule keeps
// a window that loses the focus to it. One flag for the process, behind a mutex.
//
// Beside it, the tray menu's own flag: while the icon's menu is popped up, its grab takes the
// keyboard from the window that had it, and that loss is no reason to hide the window. The menu's
// items must still open their dialogs, so DIALOG_OPEN cannot serve. The windows that lose the focus
// while the menu is up and have not got it back when it closes are hidden then.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_desktop::utils::system_tray {

bool is_dialog_open();
void set_dialog_open(bool open);

// The menu was popped up: from now on focus losses are held back.
void menu_opened();
// While the menu is up, keeps `label` as having lost the focus and answers true (the loss is held
// back); false when no menu is up.
bool hold_back_focus_loss(std::string_view label);
// `label` has the focus again: nothing is held back for it.
void focus_regained(std::string_view label);
// The menu has closed (and the focus its grab took has come back): the windows whose loss of the
// focus was held back and that have not got it back since, in the order they lost it.
std::vector<std::string> menu_closed();

}  // namespace tarnwick_desktop::utils::system_tray
