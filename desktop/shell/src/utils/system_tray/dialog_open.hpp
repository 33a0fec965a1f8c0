// DIALOG_OPEN: whether a dialog the tray opened (the save dialog, the reset confirmation, the
// upload code) is on screen, so that the tray opens no second one and the windows' focus rule keeps
// a window that loses the focus to it. One flag for the process, behind a mutex.
#pragma once

namespace tarnwick_desktop::utils::system_tray {

bool is_dialog_open();
void set_dialog_open(bool open);

}  // namespace tarnwick_desktop::utils::system_tray
