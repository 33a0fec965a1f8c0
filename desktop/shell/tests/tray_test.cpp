// The tray icon on a scripted host: the default icon it is made from, its menu and the label's rule,
// what the icon's events do to `main`, and where `main` is placed.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <atomic>

#include "desktop/shell/src/app_context.hpp"
#include "desktop/shell/src/default_window_icon.hpp"
#include "desktop/shell/src/utils/provisioned_device/stored_provisioned_device.hpp"
#include "desktop/shell/src/utils/system_tray/scripted_tray_backend.hpp"
#include "desktop/shell/src/utils/system_tray/tray.hpp"
#include "desktop/shell/src/utils/window/positioner.hpp"
#include "desktop/shell/src/utils/window/window_event.hpp"
#include "desktop/shell/tests/captured_log.hpp"
#include "desktop/shell/tests/eventually.hpp"
#include "desktop/shell/tests/fake_vault.hpp"
#include "desktop/shell/tests/scripted_shell.hpp"
#include "desktop/shell/tests/stored_test_device.hpp"

namespace tarnwick_desktop {
namespace {

using namespace utils::system_tray;
using testing_support::ScriptedShell;
using testing_support::kTestDeviceUid;
using testing_support::store_test_device;
using Kind = TrayIconEvent::Kind;


// Builds a tray icon event for the tests. Unless told otherwise, the rectangle is empty and the
// event is a left-button release, which is the click that toggles `main` below.
TrayIconEvent icon_event(Kind kind, TrayRect rect = {}, MouseButton button = MouseButton::Left,
                         MouseButtonState state = MouseButtonState::Up) {
  return TrayIconEvent{kind, button, state, rect, 0};
}

// The expected tray menu with its items in order. Only the first item's label differs between the
// tests.
TrayMenu menu_with(std::string_view logs_label) {
  return TrayMenu{{{"logs", std::string(logs_label)}, {"about", "About"}, {"clear_state", "Reset Zeruz"}}};
}

TEST(DefaultWindowIcon, IsAGreenDiscWithAFaceOnATransparentGround) {
  const auto icon = default_window_icon();
  ASSERT_EQ(icon.width, 48);
  ASSERT_EQ(icon.height, 48);
  // The icon is 48 × 48 pixels of four bytes each (red, green, blue, alpha), so 48 * 48 * 4 =
  // 9216.
  ASSERT_EQ(icon.rgba.size(), 9216u);
  // Points at a pixel's first byte, stored row by row. For example (34, 30) starts at (30 * 48 +
  // 34) * 4 = 5896, and index 3 from there is its alpha.
  auto pixel = [&](int x, int y) { return &icon.rgba[(y * 48 + x) * 4]; };
  // All four corners lie outside the disc, so each must be fully transparent.
  for (auto [x, y] : {std::pair{0, 0}, {47, 0}, {0, 47}, {47, 47}}) EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;
  // Between the eyes and the smile: the disc's green, opaque.
  const auto* cheek = pixel(34, 30);
  EXPECT_EQ(cheek[3], 255);
  // Green must exceed both red and blue by more than 60, so the cheek reads as green whatever its
  // exact shade.
  EXPECT_GT(cheek[1], cheek[0] + 60);
  EXPECT_GT(cheek[1], cheek[2] + 60);
  // An eye and the bottom of the smile are dark.
  for (auto [x, y] : {std::pair{17, 18}, {24, 34}}) {
    const auto* face = pixel(x, y);
    EXPECT_EQ(face[3], 255);
    // Here a green channel below 90 counts as dark, against the cheek's bright green.
    EXPECT_LT(face[1], 90) << x << "," << y;
  }
  // The application context carries it as its default window icon.
  auto context = generate_app_context("/tmp");
  ASSERT_TRUE(context.default_window_icon);
  // The same address means the context and this call share one pixel buffer rather than each
  // holding a copy.
  EXPECT_EQ(context.default_window_icon->rgba.data(), icon.rgba.data());
}

// Each test gets a scripted shell, an application handle over it, a fake vault and a one-thread
// pool for blocking work. Trays are built through `parts` or `make_tray`.
class TrayTest : public ::testing::Test {
 protected:
  // `app_` is declared after `shell_`, so the shell already exists when the handle is built from
  // it.
  TrayTest() : shell_(std::make_shared<ScriptedShell>()), app_(shell_) {}
  ~TrayTest() override {
    // The tray holds handlers that hold the application.
    app_.manage<Tray>(nullptr);
    // Dropping the tray first stops new vault reads from being queued. Joining then waits for the
    // reads already on the pool.
    blocking_.join();
    // Runs the UI tasks those reads posted back while the fixture's members still exist.
    shell_->pump();
  }

  // Every collaborator except the backend is scripted here. `vault_ready` is left unset; tests
  // that need it go through `make_tray`.
  TrayParts parts(std::shared_ptr<TrayBackend> backend) {
    TrayParts p;
    p.backend = std::move(backend);
    p.dialogs = std::make_shared<testing_support::ScriptedDialogs>();
    p.clipboard = std::make_shared<testing_support::RecordingClipboard>();
    p.blocking = blocking_.get_executor();
    // Posting only queues the task on the scripted shell. It runs when a test calls `pump`.
    p.post_to_ui = [shell = shell_](std::function<void()> task) { shell->post(std::move(task)); };
    p.secrets = vault_.access();
    return p;
  }
  // `reports_entry` says whether the scripted host delivers entry events to the icon. With
  // `vault_ready` false, the tray must not read the vault until `vault_became_ready`.
  std::shared_ptr<ScriptedTrayBackend> make_tray(bool reports_entry = true, bool vault_ready = true) {
    auto backend = std::make_shared<ScriptedTrayBackend>(reports_entry);
    vault_ready_ = vault_ready;
    auto p = parts(backend);
    // The flag is read through `this` on every call, so a test can flip it after the tray exists.
    p.vault_ready = [this] { return vault_ready_.load(); };
    auto created = create_tray_icon(app_, std::move(p), default_window_icon());
    // gtest evaluates the streamed `error()` only when the check fails, so a successful result is
    // never asked for its error.
    EXPECT_TRUE(created) << created.error();
    return backend;
  }

  asio::thread_pool blocking_{1};
  std::atomic<bool> vault_ready_{true};
  testing_support::FakeVault vault_;
  std::shared_ptr<ScriptedShell> shell_;
  AppHandle app_;
};

TEST_F(TrayTest, IconIsMadeWithItsIdACopyOfTheImageAndTheThreeItems) {
  store_test_device(vault_);
  auto backend = make_tray();
  ASSERT_TRUE(backend->created);
  const auto& made = *backend->created;
  EXPECT_EQ(made.id, "tray");
  // Left clicks toggle `main` instead, so the menu must not open on them.
  EXPECT_FALSE(made.menu_on_left_click);
  const auto icon = default_window_icon();
  EXPECT_EQ(made.image.width, 48);
  EXPECT_EQ(made.image.height, 48);
  EXPECT_TRUE(std::equal(made.image.rgba.begin(), made.image.rgba.end(), icon.rgba.begin(), icon.rgba.end()));
  // The pixels are equal but at a different address, so the backend holds its own copy of the
  // image.
  EXPECT_NE(made.image.rgba.data(), icon.rgba.data());
  // A device is stored and the vault is ready, so the logs item offers uploading.
  EXPECT_EQ(made.menu, menu_with("Upload Logs"));
  // No rectangle yet: `main` waits at the bottom-right of the work area.
  EXPECT_EQ(shell_->windows["main"].position, (shell::PhysicalPosition{1920 - 380, 1040 - 600}));
}

// Both failures come back as error text and leave no tray behind.
TEST_F(TrayTest, CreationFailures) {
  auto backend = std::make_shared<ScriptedTrayBackend>();
  auto no_icon = create_tray_icon(app_, parts(backend), std::nullopt);
  ASSERT_FALSE(no_icon);
  EXPECT_EQ(no_icon.error(), "No default app icon");
  // Without an icon, the backend is never asked to create anything.
  EXPECT_FALSE(backend->created);

  backend->refuse_create = "no notification area";
  auto refused = create_tray_icon(app_, parts(backend), default_window_icon());
  ASSERT_FALSE(refused);
  // The backend's refusal text is returned unchanged as the error.
  EXPECT_EQ(refused.error(), "no notification area");
  EXPECT_FALSE(app_.state<Tray>());
}

// Each case starts from a fully stored device and breaks one thing. Only the intact device offers
// uploading; anything missing, malformed or unreadable falls back to saving to a file.
TEST_F(TrayTest, LogsLabelFollowsTheVault) {
  struct Case {
    std::string name;
    std::function<void(testing_support::FakeVault&)> arrange;
    std::string_view label;
  } cases[] = {
      {"device stored", [](auto&) {}, kUploadLogsLabel},
      {"customer name missing", [](auto& v) { v.secrets.erase("customer_name"); }, kSaveLogsLabel},
      {"gateway missing", [](auto& v) { v.secrets.erase("sensor_gateway_url"); }, kSaveLogsLabel},
      {"device uid not a UUID", [](auto& v) { v.secrets["device_uid"] = "not-a-uuid"; }, kSaveLogsLabel},
      {"customer uid not a UUID", [](auto& v) { v.secrets["customer_uid"] = "7c9e6679"; }, kSaveLogsLabel},
      {"service absent", [](auto& v) { v.failing_reads = {"customer_name"}; }, kSaveLogsLabel},
      {"nothing stored", [](auto& v) { v.secrets.clear(); }, kSaveLogsLabel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting also clears the failing reads and the read log left by the previous case.
    vault_ = {};
    store_test_device(vault_);
    c.arrange(vault_);
    auto backend = std::make_shared<ScriptedTrayBackend>();
    // No pump follows, so the label must already be settled when creation returns.
    ASSERT_TRUE(create_tray_icon(app_, parts(backend), default_window_icon()));
    EXPECT_EQ(backend->current_menu(), menu_with(c.label));
    // Drops this case's tray so the next one is created on an application without one.
    app_.manage<Tray>(nullptr);
  }
}

TEST_F(TrayTest, VaultIsNotAskedBeforeThePrivilegedSetUpCompleted) {
  store_test_device(vault_);
  auto backend = make_tray(/*reports_entry=*/true, /*vault_ready=*/false);
  EXPECT_EQ(backend->current_menu(), menu_with("Save Logs to File"));
  // An entry normally rebuilds the menu from the vault. Here it must leave both the label and the
  // vault untouched.
  backend->deliver(icon_event(Kind::Enter));
  EXPECT_EQ(backend->current_menu(), menu_with("Save Logs to File"));
  EXPECT_TRUE(vault_.log.empty());

  // Completion rebuilds the menu from the vault, read off the UI thread and set on it.
  vault_ready_ = true;
  vault_became_ready(app_);
  // Waits until the UI queue has run at least one task, which sets the rebuilt menu.
  ASSERT_TRUE(testing::eventually([&] { return shell_->pump() > 0; }));
  EXPECT_EQ(backend->current_menu(), menu_with("Upload Logs"));
}

// Only a left release toggles `main`, only an entry sets a new menu, and every event except a
// double click records its rectangle.
TEST_F(TrayTest, IconEvents) {
  struct Case {
    std::string name;
    TrayIconEvent event;
    bool toggles;
    bool rebuilds;
    bool keeps_rect;
  } cases[] = {
      {"left release", icon_event(Kind::Click, {900, 1040, 24, 24}, MouseButton::Left, MouseButtonState::Up), true, false, true},
      {"left press", icon_event(Kind::Click, {901, 1040, 24, 24}, MouseButton::Left, MouseButtonState::Down), false, false, true},
      {"right release", icon_event(Kind::Click, {902, 1040, 24, 24}, MouseButton::Right, MouseButtonState::Up), false, false, true},
      {"middle release", icon_event(Kind::Click, {903, 1040, 24, 24}, MouseButton::Middle, MouseButtonState::Up), false, false, true},
      {"double click", icon_event(Kind::DoubleClick, {904, 1040, 24, 24}, MouseButton::Left, MouseButtonState::Up), false, false, false},
      {"entry", icon_event(Kind::Enter, {905, 1040, 24, 24}, MouseButton::Left, MouseButtonState::Up), false, true, true},
      {"move", icon_event(Kind::Move, {906, 1040, 24, 24}, MouseButton::Left, MouseButtonState::Up), false, false, true},
      {"leave", icon_event(Kind::Leave, {907, 1040, 24, 24}, MouseButton::Left, MouseButtonState::Up), false, false, true},
  };
  auto backend = make_tray();
  const TrayRect earlier{10, 20, 30, 40};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recording `earlier` first means a case that records nothing leaves `earlier` as the last
    // rectangle. The x values 900 to 907 keep each case's rectangle distinct from the previous
    // one.
    backend->deliver(icon_event(Kind::Move, earlier, MouseButton::Left, MouseButtonState::Up));
    shell_->journal.clear();
    // Counting the menus set catches a rebuild even when it sets the same menu again.
    const auto menus = backend->menus.size();
    // Left releases alternate the visibility, so each case is judged against the state it started
    // in.
    const bool was_visible = shell_->windows["main"].visible;

    backend->deliver(c.event);

    EXPECT_EQ(shell_->windows["main"].visible != was_visible, c.toggles);
    EXPECT_EQ(backend->menus.size() > menus, c.rebuilds);
    EXPECT_EQ(app_.state<utils::window::TrayRectangle>()->last(), c.keeps_rect ? c.event.rect : earlier);
  }
}

// x = 1000 + 24 / 2 - 380 / 2 = 822 centres `main` on the icon. y = 1050 - 600 = 450 puts the
// window's bottom at the icon's top.
TEST_F(TrayTest, LeftReleaseShowsFocusesAndPlacesMainThenHidesIt) {
  auto backend = make_tray();
  const TrayIconEvent click = icon_event(Kind::Click, {1000, 1050, 24, 24}, MouseButton::Left, MouseButtonState::Up);
  // The entry sets a menu; clearing the journal afterwards leaves only the click's actions.
  backend->deliver(icon_event(Kind::Enter, click.rect, MouseButton::Left, MouseButtonState::Up));
  shell_->journal.clear();
  backend->deliver(click);
  // The window is shown and focused before it is moved.
  EXPECT_EQ(shell_->actions(), (std::vector<std::string>{"show main", "set_focus main", "move main 822,450"}));
  shell_->journal.clear();
  backend->deliver(click);
  // A second release on the shown window only hides it; nothing is moved.
  EXPECT_EQ(shell_->actions(), (std::vector<std::string>{"hide main"}));
}

TEST_F(TrayTest, TheMenuPoppedUpOverAShownMainLeavesItShown) {
  namespace window_event = utils::window::window_event;
  auto backend = make_tray();
  shell_->windows["main"].visible = true;
  // The menu's grab takes the focus as it pops up and gives it back as it closes.
  backend->show_menu(true);
  // While the menu is up, this loss of focus is held back instead of hiding `main`.
  window_event::handle_window_event(app_, {"main", shell::WindowEventKind::Unfocused, {}});
  EXPECT_TRUE(shell_->windows["main"].visible);
  window_event::handle_window_event(app_, {"main", shell::WindowEventKind::Focused, {}});
  // Closing the menu judges the earlier loss. The focus came back in between, so `main` stays
  // shown.
  backend->show_menu(false);
  EXPECT_TRUE(shell_->windows["main"].visible);
  // A click elsewhere then hides it.
  window_event::handle_window_event(app_, {"main", shell::WindowEventKind::Unfocused, {}});
  EXPECT_FALSE(shell_->windows["main"].visible);
}

TEST_F(TrayTest, FailedWindowOperationsAreLoggedAndTheRestStillRuns) {
  auto backend = make_tray();
  testing_support::CapturedLog log{std::string(log_target)};
  // The failed move leaves no journal entry, so the focus call is the last action recorded. Each
  // failure is logged, and the steps after it still run.
  shell_->failing = {"show", "set_position"};
  backend->deliver(icon_event(Kind::Click, {1000, 1050, 24, 24}, MouseButton::Left, MouseButtonState::Up));
  EXPECT_EQ(shell_->actions().back(), "set_focus main");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR Error showing webview window",
                                                   "ERROR Error moving window on tray icon event"}));
  // An unanswerable visibility counts as hidden.
  shell_->failing = {"is_visible"};
  shell_->windows["main"].visible = true;
  shell_->journal.clear();
  // With `is_visible` failing, the shown window counts as hidden, so the click shows it again.
  backend->deliver(icon_event(Kind::Click, {1000, 1050, 24, 24}, MouseButton::Left, MouseButtonState::Up));
  EXPECT_EQ(shell_->actions().front(), "show main");
  // A refused menu keeps the old one.
  backend->refuse_set_menu = "host gone";
  // An entry triggers a menu rebuild, which the backend now refuses.
  backend->deliver(icon_event(Kind::Enter));
  EXPECT_EQ(log.lines().back(), "ERROR Error setting tray menu");
}

// Each case records the icon's rectangle, sets up the screen and `main`, then checks where
// `move_to_anchor` leaves the window.
TEST_F(TrayTest, Positions) {
  const shell::Monitor hd = ScriptedShell::full_hd();
  // The second monitor sits to the right of the first. Its work area starts 30 pixels down and is
  // 994 high.
  const shell::Monitor second{{1920, 0}, {1280, 1024}, {1920, 30}, {1280, 994}, 1.0};
  // A panel 40 pixels wide along the right-hand edge.
  const shell::Monitor side_panel{{0, 0}, {1920, 1080}, {0, 0}, {1880, 1080}, 1.0};
  struct Case {
    std::string name;
    std::optional<TrayRect> icon;
    std::optional<shell::Monitor> monitor;  // the window's
    std::vector<shell::Monitor> screen;
    shell::PhysicalSize window;
    std::optional<shell::PhysicalPosition> expected;  // none: stays where it was
  } cases[] = {
      {"tray at the bottom", TrayRect{1000, 1050, 24, 24}, hd, {hd}, {380, 600}, {{822, 450}}},
      {"tray at the top", TrayRect{1000, 4, 24, 24}, hd, {hd}, {380, 600}, {{822, 28}}},
      {"window exactly fits above", TrayRect{500, 600, 20, 20}, hd, {hd}, {380, 600}, {{320, 0}}},
      {"fractions dropped, odd halves", TrayRect{1000.9, 1050.7, 25.6, 23.2}, std::nullopt, {hd}, {381, 601}, {{822, 449}}},
      // Centred on an icon near an edge, the window would stand partly off the screen.
      {"icon near the right edge", TrayRect{1900, 1050, 16, 16}, hd, {hd}, {380, 600}, {{1540, 450}}},
      {"icon near the left edge", TrayRect{50, 600, 20, 20}, hd, {hd}, {380, 600}, {{0, 0}}},
      {"icon in a panel at the side", TrayRect{1890, 500, 24, 24}, side_panel, {side_panel}, {380, 600}, {{1500, 480}}},
      {"icon at the left of the second monitor", TrayRect{1925, 1000, 16, 16}, hd, {hd, second}, {380, 600}, {{1920, 400}}},
      {"window larger than the monitor", TrayRect{1000, 1050, 24, 24}, hd, {hd}, {2000, 1200}, {{0, 0}}},
      {"icon on no monitor", TrayRect{1e12, 2e12, 10, 10}, std::nullopt, {hd}, {380, 600}, {{2147483462, 2147483047}}},
      {"no rectangle yet", std::nullopt, hd, {hd}, {380, 500}, {{1540, 540}}},
      {"no rectangle, second monitor", std::nullopt, second, {hd, second}, {380, 600}, {{2820, 424}}},
      {"no rectangle, no monitor", std::nullopt, std::nullopt, {}, {380, 600}, std::nullopt},
      {"not sized by the display yet", TrayRect{1000, 1050, 24, 24}, hd, {hd}, {0, 0}, std::nullopt},
  };
  // At the right edge, 1900 + 8 - 190 = 1718 is held back to 1920 - 380 = 1540. At the top, the
  // window goes below the icon at 4 + 24 = 28. On the second monitor, 1925 + 8 - 190 = 1743 is
  // held at that monitor's left edge, 1920, even though the window's own monitor is the first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rectangle for each case, so a case without an icon inherits nothing from the case
    // before.
    auto rectangle = std::make_shared<utils::window::TrayRectangle>();
    // Fractions are dropped and halves round down. 1000.9, 25.6 and 381 give 1000 + 12 - 190 =
    // 822, and 1050.7 with 601 gives 1050 - 601 = 449.
    if (c.icon) rectangle->record(icon_event(Kind::Move, *c.icon, MouseButton::Left, MouseButtonState::Up));
    app_.manage(rectangle);
    shell_->screen = c.screen;
    auto& main = shell_->windows["main"];
    // Without a rectangle, the window's monitor decides the corner. On the second monitor that is
    // 1920 + 1280 - 380 = 2820 and 30 + 994 - 600 = 424.
    main.monitor = c.monitor;
    // A zero size means the display has not sized the window yet, and the position is left alone.
    main.outer_size = c.window;
    // Starting at 7,7 makes a window that was not moved show up as unchanged.
    main.position = {7, 7};
    ASSERT_TRUE(utils::window::move_to_anchor(app_, "main"));
    // Off every monitor, nothing is clamped and the coordinates saturate at 2147483647. That gives
    // x = 2147483647 + 5 - 190 and y = 2147483647 - 600.
    EXPECT_EQ(main.position, c.expected.value_or(shell::PhysicalPosition{7, 7}));
  }
}

// A host that reports entries gets its menu rebuilt on the next entry. On a host that reports
// none, the program's own change to the stored device rebuilds the menu right away.
TEST_F(TrayTest, MenuFollowsTheProgramsOwnChangesWhereTheHostReportsNoEntry) {
  for (bool reports_entry : {false, true}) {
    SCOPED_TRACE(reports_entry ? "XEmbed-like host" : "StatusNotifier-like host");
    vault_ = {};
    // Each pass starts from an empty vault, so the tray is created with the saving label.
    auto backend = make_tray(reports_entry);
    EXPECT_EQ(backend->current_menu(), menu_with("Save Logs to File"));
    store_test_device(vault_);
    provisioned_device_changed(app_);
    (void)testing::eventually([&] { return shell_->pump() > 0 || reports_entry; });
    // On the reporting host the pump may run nothing, so the wait is cut short there and its label
    // is still the old one.
    EXPECT_EQ(backend->current_menu(), menu_with(reports_entry ? "Save Logs to File" : "Upload Logs"));
    if (reports_entry) {
      backend->deliver(icon_event(Kind::Enter));
      EXPECT_EQ(backend->current_menu(), menu_with("Upload Logs"));
    }
    // Drops the tray so the next pass creates a fresh one on the same application.
    app_.manage<Tray>(nullptr);
  }
}

}  // namespace
}  // namespace tarnwick_desktop
