// The tray menu's actions on a scripted shell and dialogs: dispatch and the dialog-open flag, saving
// and uploading the logs, About, and the reset against a real privileged service.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>

#include "desktop/shell/src/default_window_icon.hpp"
#include "desktop/shell/src/utils/secret_store/secret_store.hpp"
#include "desktop/shell/src/utils/system_tray/dialog_open.hpp"
#include "desktop/shell/src/utils/system_tray/scripted_tray_backend.hpp"
#include "desktop/shell/src/utils/system_tray/tray.hpp"
#include "desktop/shell/src/utils/system_tray/tray_actions.hpp"
#include "desktop/shell/tests/captured_log.hpp"
#include "desktop/shell/tests/eventually.hpp"
#include "desktop/shell/tests/fake_vault.hpp"
#include "desktop/shell/tests/scripted_shell.hpp"
#include "desktop/shell/tests/stored_test_device.hpp"
#include "desktop/shell/tests/vornhelm_peer.hpp"
#include "testing/command_output.hpp"

namespace tarnwick_desktop {
namespace {

namespace fs = std::filesystem;
using namespace utils::system_tray;
using testing::eventually;
using testing_support::ScriptedDialogs;
using testing_support::ScriptedShell;
using testing_support::kTestDeviceUid;
using testing_support::store_test_device;


// Drives the tray on a scripted shell, tray backend, dialogs and clipboard, with a two-thread pool
// for blocking work and a one-thread pool as the app's executor.
class TrayActionsTest : public ::testing::Test {
 protected:
  // The dialog-open flag is process-wide, so each test starts with it cleared, and the log folder
  // is rebuilt holding one file.
  void SetUp() override {
    set_dialog_open(false);
    fs::remove_all(root_);
    fs::create_directories(root_ / "logs");
    std::ofstream(root_ / "logs" / "logs.2026-12-16-05", std::ios::binary) << "stored bytes\n";
  }
  // The order matters. The Tray is released from the app, then both pools are joined so no queued
  // task still runs, then the shell's queue is pumped to run what remains. Only after that are the
  // flag reset and the folder removed.
  void TearDown() override {
    app_.manage<Tray>(nullptr);
    runtime_.join();
    blocking_.join();
    shell_->pump();
    set_dialog_open(false);
    fs::remove_all(root_);
  }

  // The tray on the scripted shell, with `vault` and an archive of the test's own log folder.
  void make_tray(AppHandle app, TrayParts parts) {
    app_ = app;
    app_.set_executor(runtime_.get_executor());
    // The fixture's fakes replace these parts whatever the caller passed, including parts built by
    // TrayParts::for_program.
    parts.backend = backend_;
    parts.dialogs = dialogs_;
    parts.clipboard = clipboard_;
    parts.blocking = blocking_.get_executor();
    // UI work goes to the scripted shell's queue and runs only when a test calls pump.
    parts.post_to_ui = [shell = shell_](std::function<void()> task) { shell->post(std::move(task)); };
    // The archive takes the test's log folder, a key source that always succeeds, and "{}" as the
    // debug context.
    parts.archive_sources = [dir = root_ / "logs"] {
      logging::logging_system::ArchiveSources sources;
      sources.log_dir = dir;
      sources.key_source = [] { return std::expected<logging::encryption::Key, std::string>(logging::encryption::Key{}); };
      sources.debug_context = [] { return std::string("{}"); };
      return sources;
    };
    // The device id is fixed, so the upload dialog shows kTestDeviceUid.
    parts.device_uid = []() -> tarnwick::TarnwickResult<tarnwick::Uuid> { return *tarnwick::Uuid::parse(kTestDeviceUid); };
    ASSERT_TRUE(create_tray_icon(app_, std::move(parts), default_window_icon()));
  }
  void make_tray() {
    TrayParts parts;
    parts.secrets = vault_.access();
    // Counts vault destructions instead of destroying anything.
    parts.destroy_vault = [this]() -> std::expected<void, std::string> {
      ++destroys_;
      return {};
    };
    // This handle has no service settings; the reset tests build theirs with the peer's settings.
    make_tray(AppHandle(shell_), std::move(parts));
  }
  // Runs the UI thread until the dialog count reaches `n`.
  bool dialogs_reach(std::size_t n) {
    // Pumping inside the wait is needed, because dialogs opened through post_to_ui appear only
    // once the shell runs its queue.
    return eventually([&] {
      shell_->pump();
      return dialogs_->count() == n;
    });
  }
  // Expects exactly one open dialog, and that it is a message dialog. Otherwise the expectations
  // fail and default options come back, so the test can go on.
  shell::MessageDialogOptions only_message() {
    auto open = dialogs_->open();
    EXPECT_EQ(open.size(), 1u);
    EXPECT_TRUE(open.at(0).message);
    return open.at(0).message.value_or(shell::MessageDialogOptions{});
  }

  // The process id in the name keeps test processes that run at the same time apart.
  fs::path root_ = fs::temp_directory_path() / ("tray_actions_" + std::to_string(::getpid()));
  asio::thread_pool blocking_{2};
  asio::thread_pool runtime_{1};
  testing_support::FakeVault vault_;
  std::shared_ptr<ScriptedShell> shell_ = std::make_shared<ScriptedShell>();
  std::shared_ptr<ScriptedTrayBackend> backend_ = std::make_shared<ScriptedTrayBackend>();
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<testing_support::RecordingClipboard> clipboard_ = std::make_shared<testing_support::RecordingClipboard>();
  // Replaced by make_tray.
  AppHandle app_{shell_};
  int destroys_ = 0;
};

// While the flag is set, "logs" and "clear_state" open no dialog. "about" shows its window either
// way, and "quit" and an empty item open nothing.
TEST_F(TrayActionsTest, DispatchHonoursTheDialogFlag) {
  make_tray();
  struct Case {
    std::string item;
    bool flag;
    std::size_t dialogs;
    bool about_shown;
  } cases[] = {
      {"logs", false, 1, false},        {"logs", true, 0, false},       {"clear_state", false, 1, false},
      {"clear_state", true, 0, false},  {"about", true, 0, true},       {"about", false, 0, true},
      {"quit", false, 0, false},        {"", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item + (c.flag ? " with a dialog open" : ""));
    set_dialog_open(c.flag);
    // Hidden first, so that visibility afterwards shows this choice showed the window.
    shell_->windows["about"].visible = false;
    backend_->choose(c.item);
    EXPECT_EQ(dialogs_->count(), c.dialogs);
    EXPECT_EQ(shell_->windows["about"].visible, c.about_shown);
    // Each open dialog is dismissed, a save by cancelling and a message by declining, so the next
    // case starts with none.
    while (dialogs_->count() > 0) {
      auto open = dialogs_->open().front();
      if (open.save) dialogs_->answer_save(std::nullopt);
      else dialogs_->answer_message(false);
    }
    // When the case did not set the flag, dismissing must clear it; a flag that was set beforehand
    // is left for the next case to overwrite.
    ASSERT_TRUE(c.flag || eventually([] { return !is_dialog_open(); }));
  }
}

// With no device stored, "logs" asks where to save.
TEST_F(TrayActionsTest, SaveDialogCancelledWritesNothing) {
  make_tray();
  backend_->choose("logs");
  auto open = dialogs_->open();
  ASSERT_EQ(open.size(), 1u);
  ASSERT_TRUE(open[0].save);
  EXPECT_EQ(open[0].save->title, "Save Logs");
  EXPECT_EQ(open[0].save->proposed_name, "qev_zeruz_logs.zip");
  // The flag is held while the save dialog is open and is cleared as soon as the dialog is
  // cancelled.
  EXPECT_TRUE(is_dialog_open());
  dialogs_->answer_save(std::nullopt);
  EXPECT_FALSE(is_dialog_open());
  // An empty UI queue means no message follows the cancel.
  EXPECT_EQ(shell_->pump(), 0);
}

TEST_F(TrayActionsTest, SaveWritesTheArchiveAsStored) {
  make_tray();
  backend_->choose("logs");
  const fs::path target = root_ / "chosen.zip";
  dialogs_->answer_save(target);
  ASSERT_TRUE(eventually([] { return !is_dialog_open(); }));
  ASSERT_TRUE(fs::exists(target));
  // A Python script lists the zip's entries in order, giving each entry's bytes in hex.
  const auto listing = nlohmann::json::parse(tarnwick::testing::command_output(
      "/usr/bin/python3 " + std::string(TARNWICK_SOURCE_DIR) + "/desktop/shell/tests/zip_listing.py " + target.string()));
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0]["name"], "logs.2026-12-16-05");
  EXPECT_EQ(listing[0]["data"], "73746f726564206279746573" "0a");  // "stored bytes\n", not decrypted
  EXPECT_EQ(listing[1]["name"], "context");
  EXPECT_EQ(shell_->pump(), 0);  // a good save shows nothing
}

// A target in a missing folder fails the save. This shows an error dialog with only an OK button,
// whose text adds a non-empty reason after "Failed to save logs: ".
TEST_F(TrayActionsTest, SaveIntoAFolderThatCannotBeWrittenSaysWhy) {
  make_tray();
  testing_support::CapturedLog log{std::string(log_target)};
  backend_->choose("logs");
  dialogs_->answer_save(root_ / "missing-folder" / "logs.zip");
  ASSERT_TRUE(dialogs_reach(1));
  const auto failure = only_message();
  EXPECT_EQ(failure.title, "Error");
  EXPECT_TRUE(failure.text.starts_with("Failed to save logs: ")) << failure.text;
  EXPECT_GT(failure.text.size(), std::string("Failed to save logs: ").size());
  EXPECT_EQ(failure.ok_label, "OK");
  EXPECT_FALSE(failure.cancel_label);
  EXPECT_TRUE(eventually([] { return !is_dialog_open(); }));
  // The log holds the prompt as INFO and the failure as ERROR, and nothing else.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO No provisioned device found, prompting user to save logs to file",
                                                   "ERROR Failed to save logs to file"}));
}

// With a device stored, "logs" uploads instead of saving. With no TrayLogUpload managed by the
// app, the upload fails and the error dialog appears with the flag already cleared.
TEST_F(TrayActionsTest, UploadBeforeTheRuntimeRunsFails) {
  store_test_device(vault_);
  make_tray();
  testing_support::CapturedLog log{std::string(log_target)};
  backend_->choose("logs");
  ASSERT_TRUE(dialogs_reach(1));
  const auto failure = only_message();
  EXPECT_EQ(failure.title, "Error");
  EXPECT_EQ(failure.text, "An error occurred while uploading the debug logs");
  EXPECT_FALSE(is_dialog_open());
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Failed to upload manual debug logs");
  EXPECT_EQ(events[0].fields.at(0).name, "err");
  EXPECT_EQ(events[0].fields.at(0).value, "Tried to use global state before it was initialized");
}

TEST_F(TrayActionsTest, UploadShowsTheCodeAndCopiesIt) {
  store_test_device(vault_);
  make_tray();
  std::vector<std::size_t> uploaded;
  // Managing a TrayLogUpload gives the tray its upload function; this one records the archive's
  // size and succeeds.
  app_.manage(std::make_shared<TrayLogUpload>(TrayLogUpload{
      [&uploaded](std::string archive) -> asio::awaitable<tarnwick::TarnwickResult<void>> {
        uploaded.push_back(archive.size());
        co_return tarnwick::TarnwickResult<void>{};
      }}));
  backend_->choose("logs");
  ASSERT_TRUE(dialogs_reach(1));
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_GT(uploaded[0], 0u);
  const auto code = only_message();
  EXPECT_EQ(code.title, "Uploading Debug Logs");
  // The code shown is the device id, with "Copy Code" as the only button.
  EXPECT_EQ(code.text, "Please provide the support team with the following code:\n\n" + std::string(kTestDeviceUid));
  EXPECT_EQ(code.ok_label, "Copy Code");
  EXPECT_FALSE(code.cancel_label);
  // Unlike the error dialogs, the code dialog holds the flag while it is shown.
  EXPECT_TRUE(is_dialog_open());
  // Closed with its close control: the code is still copied.
  dialogs_->answer_message(false);
  // The copy goes through the UI queue, so the wait pumps it.
  ASSERT_TRUE(eventually([&] {
    shell_->pump();
    return !clipboard_->texts().empty();
  }));
  EXPECT_FALSE(is_dialog_open());
  EXPECT_EQ(clipboard_->texts(), std::vector<std::string>{std::string(kTestDeviceUid)});
}

// An upload error gives the same error dialog, with the flag cleared and the error's message as
// the value of the log event's first field.
TEST_F(TrayActionsTest, FailedUploadLeavesTheFlagAlone) {
  store_test_device(vault_);
  make_tray();
  app_.manage(std::make_shared<TrayLogUpload>(TrayLogUpload{
      [](std::string) -> asio::awaitable<tarnwick::TarnwickResult<void>> {
        co_return std::unexpected(tarnwick::TarnwickError::device_gateway_unreachable());
      }}));
  testing_support::CapturedLog log{std::string(log_target)};
  set_dialog_open(false);
  backend_->choose("logs");
  ASSERT_TRUE(dialogs_reach(1));
  EXPECT_EQ(only_message().text, "An error occurred while uploading the debug logs");
  EXPECT_FALSE(is_dialog_open());
  EXPECT_EQ(log.events().at(0).fields.at(0).value, tarnwick::TarnwickError::device_gateway_unreachable().message());
}

TEST_F(TrayActionsTest, AboutIsCentredOnItsMonitorShownAndFocused) {
  make_tray();
  // The about window is 380 by 521, on a monitor whose first position is (1920, 0) and whose first
  // size is 2560 by 1440.
  shell_->windows["about"].monitor = shell::Monitor{{1920, 0}, {2560, 1440}, {1920, 0}, {2560, 1400}, 1.0};
  shell_->windows["about"].outer_size = {380, 521};
  shell_->journal.clear();
  backend_->choose("about");
  // 3010 = 1920 + (2560 − 380) / 2, and 460 is (1440 − 521) / 2 = 459.5 rounded up, so the 1440
  // height is used rather than 1400. The window is moved both before and after showing, then
  // focused.
  EXPECT_EQ(shell_->actions(), (std::vector<std::string>{"move about 3010,460", "show about", "move about 3010,460",
                                                         "set_focus about"}));
  // A window that has its size only once shown is centred with it then, and not before.
  shell_->windows["about"].visible = false;
  shell_->windows["about"].outer_size = {0, 0};
  // Without a size before showing there is no move before show; the move then uses the size the
  // window has once shown.
  shell_->size_when_shown["about"] = {380, 521};
  shell_->journal.clear();
  backend_->choose("about");
  EXPECT_EQ(shell_->actions(),
            (std::vector<std::string>{"show about", "move about 3010,460", "set_focus about"}));
  // Without a monitor it stays where it is and is still shown.
  shell_->windows["about"].monitor.reset();
  shell_->journal.clear();
  backend_->choose("about");
  EXPECT_EQ(shell_->actions(), (std::vector<std::string>{"show about", "set_focus about"}));
}

// Cancelling the confirmation clears the flag, destroys nothing and does not exit.
TEST_F(TrayActionsTest, ResetCancelledChangesNothing) {
  make_tray();
  backend_->choose("clear_state");
  const auto confirm = only_message();
  EXPECT_EQ(confirm.title, "Confirm Reset");
  // The confirmation shows kResetText as its text.
  EXPECT_EQ(confirm.text, std::string(kResetText));
  EXPECT_EQ(confirm.ok_label, "Reset");
  EXPECT_EQ(confirm.cancel_label, std::optional<std::string>("Cancel"));
  EXPECT_TRUE(is_dialog_open());
  dialogs_->answer_message(false);
  ASSERT_TRUE(eventually([] { return !is_dialog_open(); }));
  EXPECT_EQ(destroys_, 0);
  EXPECT_TRUE(shell_->exits().empty());
}

// The reset against a real privileged service: a confirmed reset destroys the vault and ends the
// program with 0; one the service cannot carry out says so and the program goes on.
TEST_F(TrayActionsTest, ResetAgainstThePrivilegedService) {
  // TrayParts::for_program builds the real parts against the service; a stored device_uid gives
  // the reset something to clear.
  testing_support::VornhelmPeer peer;
  AppHandle app(shell_, peer.settings());
  ASSERT_TRUE(secret_store::store_secret("device_uid", std::string(kTestDeviceUid), app));
  make_tray(app, TrayParts::for_program(app, backend_, dialogs_, clipboard_, blocking_.get_executor()));

  // The service is gone: nothing is cleared, the user is told, the program keeps running.
  peer.stop();
  {
    testing_support::CapturedLog log{std::string(log_target)};
    backend_->choose("clear_state");
    // Confirms the reset; with the service stopped, the vault cannot be destroyed.
    dialogs_->answer_message(true);
    ASSERT_TRUE(dialogs_reach(1));
    const auto failure = only_message();
    EXPECT_EQ(failure.title, "Error");
    const std::string reason = "Unexpected error: Failed to open vornhelm pipe after trying 10 times: ";
    EXPECT_TRUE(failure.text.starts_with("Failed to reset Zeruz: " + reason)) << failure.text;
    EXPECT_FALSE(is_dialog_open());
    EXPECT_TRUE(shell_->exits().empty());
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, tarnwick::log::Level::Error);
    EXPECT_EQ(events[0].message, "Failed to destroy stronghold while resetting");
    EXPECT_EQ(events[0].fields.at(0).name, "error");
    // The dialog text is "Failed to reset Zeruz: " followed by exactly the logged error.
    EXPECT_EQ("Failed to reset Zeruz: " + events[0].fields.at(0).value, failure.text);
    // Dismisses the error dialog before TearDown runs.
    dialogs_->answer_message(true);
  }
}

TEST_F(TrayActionsTest, ConfirmedResetDestroysTheVaultAndExits) {
  testing_support::VornhelmPeer peer;
  AppHandle app(shell_, peer.settings());
  ASSERT_TRUE(secret_store::store_secret("device_uid", std::string(kTestDeviceUid), app));
  make_tray(app, TrayParts::for_program(app, backend_, dialogs_, clipboard_, blocking_.get_executor()));
  backend_->choose("clear_state");
  dialogs_->answer_message(true);
  // The exit request is recorded with code 0.
  ASSERT_TRUE(eventually([&] { return !shell_->exits().empty(); }));
  EXPECT_EQ(shell_->exits(), std::vector<std::optional<int>>{0});
  // The read succeeds but finds no value, so the stored secret is gone.
  auto read = secret_store::get_secret("device_uid", app);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(*read);
  EXPECT_EQ(shell_->pump(), 0);  // no dialog
}

}  // namespace
}  // namespace tarnwick_desktop
