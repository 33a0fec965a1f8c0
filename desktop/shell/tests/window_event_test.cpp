// The windows' flyout rule on a scripted shell: a visible window goes back to its anchor when
// resized, a window that loses the focus is hidden unless a tray dialog is open, and everything
// else is left to the shell.
#include <gtest/gtest.h>

#include "desktop/shell/src/utils/system_tray/dialog_open.hpp"
#include "desktop/shell/src/utils/window/positioner.hpp"
#include "desktop/shell/src/utils/window/window_event.hpp"
#include "desktop/shell/tests/captured_log.hpp"
#include "desktop/shell/tests/scripted_shell.hpp"

namespace tarnwick_desktop {
namespace {

using shell::WindowEventKind;
using testing_support::ScriptedShell;
namespace window_event = utils::window::window_event;
namespace system_tray = utils::system_tray;

TEST(WindowEvent, Table) {
  struct Case {
    std::string name;
    std::string label;
    WindowEventKind kind;
    bool visible;
    bool dialog_open;
    std::vector<std::string> actions;
  } cases[] = {
      {"main grows while shown", "main", WindowEventKind::Resized, true, false, {"move main 822,350"}},
      {"main resized while hidden", "main", WindowEventKind::Resized, false, false, {}},
      {"about resized while shown", "about", WindowEventKind::Resized, true, false, {"move about 770,190"}},
      {"about resized while hidden", "about", WindowEventKind::Resized, false, false, {}},
      {"main loses the focus", "main", WindowEventKind::Unfocused, true, false, {"hide main"}},
      {"about loses the focus", "about", WindowEventKind::Unfocused, true, false, {"hide about"}},
      {"focus lost to a tray dialog", "main", WindowEventKind::Unfocused, true, true, {}},
      {"close requested", "main", WindowEventKind::CloseRequested, true, false, {}},
      {"focus gained", "main", WindowEventKind::Focused, true, false, {}},
      {"destroyed", "about", WindowEventKind::Destroyed, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = std::make_shared<ScriptedShell>();
    AppHandle app(shell);
    auto rectangle = std::make_shared<utils::window::TrayRectangle>();
    rectangle->record({.kind = system_tray::TrayIconEvent::Kind::Move, .rect = {1000, 1050, 24, 24}});
    app.manage(rectangle);
    // The display still reports the size from before the resize; the event has the new one.
    shell->windows["main"] = {c.visible, {0, 0}, {42, 29}, ScriptedShell::full_hd()};
    shell->windows["about"] = {c.visible, {0, 0}, {42, 29}, ScriptedShell::full_hd()};
    system_tray::set_dialog_open(c.dialog_open);

    window_event::handle_window_event(app, {c.label, c.kind, {380, 700}});

    EXPECT_EQ(shell->actions(), c.actions);
  }
  system_tray::set_dialog_open(false);
}

TEST(WindowEvent, AFocusLossWhileADialogWasOpenIsNotMadeUpForLater) {
  auto shell = std::make_shared<ScriptedShell>();
  AppHandle app(shell);
  shell->windows["main"].visible = true;
  system_tray::set_dialog_open(true);
  window_event::handle_window_event(app, {"main", WindowEventKind::Unfocused, {}});
  system_tray::set_dialog_open(false);
  EXPECT_TRUE(shell->windows["main"].visible);
  window_event::handle_window_event(app, {"main", WindowEventKind::Focused, {}});
  EXPECT_TRUE(shell->windows["main"].visible);
  window_event::handle_window_event(app, {"main", WindowEventKind::Unfocused, {}});
  EXPECT_FALSE(shell->windows["main"].visible);
}

// The tray's menu takes the keyboard with its grab while it is up: the window's loss of the focus
// is judged when the menu has closed, by whether the focus came back.
TEST(WindowEvent, AFocusLossWhileTheTrayMenuIsUpWaitsForTheMenuToClose) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, WindowEventKind>> while_up;  // events while the menu is up
    bool dialog_open_at_close;
    bool main_visible_at_close;
    std::vector<std::string> actions;  // those the menu's closing brings
  } cases[] = {
      {"the grab's loss, the focus back as the menu closes",
       {{"main", WindowEventKind::Unfocused}, {"main", WindowEventKind::Focused}}, false, true, {}},
      {"the focus gone elsewhere meanwhile", {{"main", WindowEventKind::Unfocused}}, false, true, {"hide main"}},
      {"lost, regained, lost again to the item's window",
       {{"main", WindowEventKind::Unfocused}, {"main", WindowEventKind::Focused}, {"main", WindowEventKind::Unfocused}},
       false,
       true,
       {"hide main"}},
      {"the focus gone to the item's dialog", {{"main", WindowEventKind::Unfocused}}, true, true, {}},
      {"hidden meanwhile", {{"main", WindowEventKind::Unfocused}}, false, false, {}},
      {"no loss at all", {}, false, true, {}},
      {"about as well as main",
       {{"about", WindowEventKind::Unfocused}, {"main", WindowEventKind::Unfocused}},
       false,
       true,
       {"hide about", "hide main"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = std::make_shared<ScriptedShell>();
    AppHandle app(shell);
    shell->windows["main"].visible = true;
    shell->windows["about"].visible = true;

    system_tray::menu_opened();
    for (const auto& [label, kind] : c.while_up) window_event::handle_window_event(app, {label, kind, {}});
    EXPECT_TRUE(shell->actions().empty()) << "nothing is hidden while the menu is up";
    shell->windows["main"].visible = c.main_visible_at_close;
    system_tray::set_dialog_open(c.dialog_open_at_close);
    window_event::tray_menu_closed(app);
    system_tray::set_dialog_open(false);
    EXPECT_EQ(shell->actions(), c.actions);

    // Closed, the menu holds nothing back: the next loss hides at once.
    shell->windows["main"].visible = true;
    window_event::handle_window_event(app, {"main", WindowEventKind::Unfocused, {}});
    EXPECT_FALSE(shell->windows["main"].visible);
  }
}

TEST(WindowEvent, FailuresAreWarnedAndTheWindowStays) {
  testing_support::CapturedLog log{std::string(window_event::log_target)};
  auto shell = std::make_shared<ScriptedShell>();
  AppHandle app(shell);
  shell->windows["main"].visible = true;
  shell->failing = {"set_position", "hide"};
  window_event::handle_window_event(app, {"main", WindowEventKind::Resized, {380, 640}});
  window_event::handle_window_event(app, {"main", WindowEventKind::Unfocused, {}});
  EXPECT_TRUE(shell->windows["main"].visible);
  // An unanswerable visibility: nothing, and nothing said.
  shell->failing = {"is_visible"};
  window_event::handle_window_event(app, {"main", WindowEventKind::Resized, {380, 640}});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARN Error moving window on window event",
                                                   "WARN Error hiding window on window event"}));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].fields.at(0).name, "error");
}

}  // namespace
}  // namespace tarnwick_desktop
