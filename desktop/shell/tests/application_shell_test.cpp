// The application shell on the headless back end: the event registry, plugins and the set-up hook
// in their order, the run loop's exit requests, commands, windows and restart.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "desktop/shell/src/shell/builder.hpp"
#include "desktop/shell/src/shell/commands.hpp"
#include "desktop/shell/src/shell/headless_backend.hpp"
#include "desktop/shell/src/shell/store_plugin.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::shell {
namespace {

// Once a handler is unlistened, it never runs. A once handler fires on the first delivery only.
// Handlers for one event run in the order they were registered, and "c", which has no listener, is
// dropped without effect.
TEST(EventRegistry, ListenOnceAndUnlistenInRegistrationOrder) {
  AppHandle app([](std::string_view, std::string_view) { return true; });
  std::vector<std::string> seen;
  app.listen("a", [&](std::string_view p) { seen.push_back("listen:" + std::string(p)); });
  app.once("a", [&](std::string_view p) { seen.push_back("once:" + std::string(p)); });
  auto gone = app.listen("a", [&](std::string_view) { seen.push_back("removed"); });
  app.listen("b", [&](std::string_view p) { seen.push_back("b:" + std::string(p)); });
  app.unlisten(gone);

  app.deliver("a", "1");
  app.deliver("a", "2");
  app.deliver("b", "3");
  app.deliver("c", "4");
  EXPECT_EQ(seen, (std::vector<std::string>{"listen:1", "once:1", "listen:2", "b:3"}));
}

// A listener added during a delivery does not run in that delivery. On the first delivery only the
// once handler runs, and it adds the listener. On the second, the once handler is gone and the new
// listener runs, so inner ends at 1.
TEST(EventRegistry, AHandlerMayRegisterAnotherWhileRunning) {
  AppHandle app([](std::string_view, std::string_view) { return true; });
  int inner = 0;
  app.once("x", [&](std::string_view) { app.listen("x", [&](std::string_view) { ++inner; }); });
  app.deliver("x", "null");
  app.deliver("x", "null");
  EXPECT_EQ(inner, 1);
}

// Records the order in which plugins and hooks run.
struct Journal {
  std::vector<std::string> lines;
};

// Writes "init" and "exit" lines to the journal. The outcome it returns steers the build: an empty
// optional lets the build continue, a code ends it early with that status, and an error fails it.
class RecordingPlugin final : public Plugin {
 public:
  RecordingPlugin(Journal& journal, std::string name, std::expected<std::optional<int>, std::string> outcome = std::nullopt)
      : journal_(journal), name_(std::move(name)), outcome_(std::move(outcome)) {}
  std::string_view name() const override { return name_; }
  std::expected<std::optional<int>, std::string> initialize(const AppHandle&) override {
    journal_.lines.push_back("init " + name_);
    return outcome_;
  }
  void on_exit(const AppHandle&) override { journal_.lines.push_back("exit " + name_); }

 private:
  Journal& journal_;
  std::string name_;
  std::expected<std::optional<int>, std::string> outcome_;
};

// A one-thread pool serves as the executor. The context declares a single window, "main", which
// the tests below check.
struct ShellFixture : ::testing::Test {
  asio::thread_pool pool{1};
  Journal journal;
  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
  AppContext context{"org.example.test", "Test", "1.0.0", {{"main", "index.html", "Main", 380, 600}}, {}};

  // Stops and joins the pool, so no queued work outlives the journal or back end it refers to.
  ~ShellFixture() override {
    pool.stop();
    pool.join();
  }
};

TEST_F(ShellFixture, PluginsInitialiseInOrderAndEndInReverseAroundTheSetupHook) {
  Builder builder;
  builder.plugin(std::make_unique<RecordingPlugin>(journal, "one"))
      .plugin(std::make_unique<RecordingPlugin>(journal, "two"))
      .setup([&](App& app) -> std::expected<void, std::string> {
        journal.lines.push_back("setup");
        // Exiting inside setup makes run() return 0 at once. Plugins then end in reverse order:
        // two, then one.
        app.handle().exit(0);
        return {};
      });
  auto built = builder.build(context, backend, pool.get_executor());
  ASSERT_TRUE(built);
  App app = std::move(std::get<App>(*built));
  EXPECT_TRUE(app.handle().has_window("main"));
  EXPECT_FALSE(app.handle().has_window("about"));
  auto status = app.run();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"init one", "init two", "setup", "exit two", "exit one"}));
}

// In both cases "third" never initialises and setup never runs. A code of 0 yields EndedEarly with
// status 0. An error fails the build with the text "plugin second failed: " followed by the
// plugin's message.
TEST_F(ShellFixture, APluginEndsTheProcessOrFailsTheBuildBeforeLaterPlugins) {
  struct Case {
    std::expected<std::optional<int>, std::string> outcome;
    bool ends_early;
    std::string error;
  } cases[] = {
      {std::optional<int>(0), true, ""},
      {std::unexpected(std::string("lock refused")), false, "plugin second failed: lock refused"},
  };
  for (auto& c : cases) {
    Journal j;
    Builder builder;
    builder.plugin(std::make_unique<RecordingPlugin>(j, "first"))
        .plugin(std::make_unique<RecordingPlugin>(j, "second", c.outcome))
        .plugin(std::make_unique<RecordingPlugin>(j, "third"))
        .setup([&](App&) -> std::expected<void, std::string> {
          j.lines.push_back("setup");
          return {};
        });
    auto built = builder.build(context, std::make_shared<HeadlessBackend>(), pool.get_executor());
    EXPECT_EQ(j.lines, (std::vector<std::string>{"init first", "init second"}));
    if (c.ends_early) {
      ASSERT_TRUE(built);
      ASSERT_TRUE(std::holds_alternative<EndedEarly>(*built));
      EXPECT_EQ(std::get<EndedEarly>(*built).status, 0);
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error(), c.error);
    }
  }
}

// The failure surfaces when run() is called, not from build(). The shell adds its prefix to the
// text, and the run callback is never called.
TEST_F(ShellFixture, AFailingSetupHookEndsTheRunWithTheShellsTextAndNoRunEvents) {
  Builder builder;
  builder.setup([](App&) -> std::expected<void, std::string> { return std::unexpected(std::string("step two: vault down")); });
  auto built = builder.build(context, backend, pool.get_executor());
  ASSERT_TRUE(built);
  int callbacks = 0;
  auto status = std::get<App>(*built).run([&](const AppHandle&, const RunEvent&) { ++callbacks; });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "error encountered during setup hook: step two: vault down");
  EXPECT_EQ(callbacks, 0);
}

// The program's rule: an exit request without a code or with another code than 0 becomes one
// request for 0; a request for 0 is left alone.
TEST_F(ShellFixture, ExitRequestsAreSupersededByOnesMadeWhileHandled) {
  // Worked case: the first request, nullopt, is seen, the handler answers with exit(0), and that
  // request for 0 is seen and ends the run. A first request of 0 is seen alone.
  struct Case {
    std::optional<int> first;
    std::vector<std::optional<int>> requests_seen;
  } cases[] = {
      {0, {0}},
      {std::nullopt, {std::nullopt, 0}},
      {3, {3, 0}},
  };
  for (const auto& c : cases) {
    auto b = std::make_shared<HeadlessBackend>();
    Builder builder;
    builder.setup([&](App& app) -> std::expected<void, std::string> {
      // The request goes straight to the back end during setup, so it is pending when the run
      // starts.
      b->request_exit(c.first);
      (void)app;
      return {};
    });
    auto built = builder.build(context, b, pool.get_executor());
    ASSERT_TRUE(built);
    std::vector<std::optional<int>> seen;
    auto status = std::get<App>(*built).run([&](const AppHandle& app, const RunEvent& event) {
      if (event.kind != RunEvent::Kind::ExitRequested) return;
      seen.push_back(event.exit_code);
      if (event.exit_code != 0) app.exit(0);
    });
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(seen, c.requests_seen);
  }
}

// The listener fires once, after setup, with the payload "null". Its emit produces exactly one
// info log that holds the payload unchanged, and the show request produces one debug log naming
// the "show" operation.
TEST_F(ShellFixture, HeadlessLogsEveryEventForTheWindowAndAnnouncesTheFrontEndAfterSetup) {
  tarnwick::log::Capture capture;
  Builder builder;
  std::vector<std::string> order;
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    // The listener reaches the application through `app`, which outlives the run: a handle copy
    // kept inside the handle's own registry would keep the application alive forever.
    app.handle().listen("app-live", [&](std::string_view payload) {
      order.push_back("app-live " + std::string(payload));
      // The payload is JSON text containing an escaped string, and the log must repeat it byte for
      // byte.
      app.handle().emit("runtime_error", "\"{\\\"message\\\":8}\"");
      app.handle().exit(0);
    });
    order.push_back("setup");
    app.handle().window_action("main", WindowAction::Show);
    return {};
  });
  auto built = builder.build(context, backend, pool.get_executor());
  ASSERT_TRUE(built);
  ASSERT_TRUE(std::get<App>(*built).run());
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "app-live null"}));

  auto messages = capture.with_message("Message for the window");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, tarnwick::log::Level::Info);
  EXPECT_EQ(*messages[0].field("event"), "runtime_error");
  EXPECT_EQ(*messages[0].field("payload"), "\"{\\\"message\\\":8}\"");
  auto window = capture.with_message("Headless: nothing to do for a window operation");
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].level, tarnwick::log::Level::Debug);
  EXPECT_EQ(*window[0].field("operation"), "show");
}

TEST_F(ShellFixture, HeadlessWindowOperationsAnswerNoSuchWindow) {
  // The window-behaviour code reads these answers; with no window they must fail, never invent a
  // geometry. A handle without a back end answers the same.
  auto built = Builder().build(context, backend, pool.get_executor());
  ASSERT_TRUE(built);
  // Two handles are checked: one from a built application on the headless back end, and one built
  // only from an emit callback.
  const AppHandle handles[] = {std::get<App>(*built).handle(), AppHandle([](std::string_view, std::string_view) { return true; })};
  for (const AppHandle& app : handles) {
    for (std::string_view label : {"main", "about"}) {
      EXPECT_EQ(app.set_window_size(label, {380, 200}).error(), kNoSuchWindow);
      EXPECT_EQ(app.set_window_position(label, {10, 20}).error(), kNoSuchWindow);
      EXPECT_EQ(app.window_outer_size(label).error(), kNoSuchWindow);
      EXPECT_EQ(app.window_is_visible(label).error(), kNoSuchWindow);
      EXPECT_EQ(app.window_current_monitor(label).error(), kNoSuchWindow);
    }
  }
}

// Synchronous and coroutine commands both reach the caller through the same result callback. A
// refusal comes back as the command's own error. An unknown name gets the shell's text "Command
// missing not found".
TEST_F(ShellFixture, CommandsRunByNameAndUnknownOnesAreRejected) {
  CommandTable table;
  table.add_sync("echo", [](const AppHandle&, const nlohmann::json& args) -> CommandResult { return args; })
      .add_async("later", [](AppHandle, nlohmann::json) -> asio::awaitable<CommandResult> { co_return nlohmann::ordered_json(42); })
      .add_sync("refuse", [](const AppHandle&, const nlohmann::json&) -> CommandResult {
        return std::unexpected(std::string("not now"));
      });
  AppHandle app(backend);
  app.set_executor(pool.get_executor());
  app.set_invoke_handler(table.handler());

  // Blocks on a promise, because the result may be delivered from the pool's thread.
  auto call = [&](std::string name) {
    std::promise<CommandResult> done;
    app.invoke(Invocation{std::move(name), nlohmann::json{{"a", 1}},
                          [&](CommandResult r) { done.set_value(std::move(r)); }});
    return done.get_future().get();
  };
  EXPECT_EQ(call("echo"), CommandResult(nlohmann::ordered_json{{"a", 1}}));
  EXPECT_EQ(call("later"), CommandResult(nlohmann::ordered_json(42)));
  EXPECT_EQ(call("refuse"), CommandResult(std::unexpected(std::string("not now"))));
  EXPECT_EQ(call("missing"), CommandResult(std::unexpected(std::string("Command missing not found"))));
}

// With no hook installed, restart fails with a message about the missing hook. Once a hook is
// installed, a copy of the handle reaches it too, and calls ends at 1. The string the hook returns
// becomes restart's error.
TEST(AppHandleRestart, CallsTheInstalledHookAndReportsWhyItCouldNot) {
  AppHandle app([](std::string_view, std::string_view) { return true; });
  auto none = app.restart();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("no restart hook"), std::string::npos);

  int calls = 0;
  app.set_restart_hook([&] {
    ++calls;
    return std::string("exec failed: No such file or directory");
  });
  AppHandle copy = app;
  auto failed = copy.restart();
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "exec failed: No such file or directory");
}

// The folder name carries the process id, so runs that overlap do not share a file. By the time
// run() returns, store.json holds the custom serializer's output, not the plain JSON codec's.
TEST_F(ShellFixture, TheStorePluginsCodecServesTheHandlesStoresInTheDataFolder) {
  auto dir = std::filesystem::temp_directory_path() / ("shell-store-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  context.data_dir = dir;
  StoreCodec tagged = plain_json_codec();
  tagged.serialize = [](const StoreMap& map) -> std::expected<std::string, std::string> {
    return "tagged " + store_to_pretty_json(map);
  };
  Builder builder;
  builder.plugin(std::make_unique<StorePlugin>(tagged)).setup([&](App& app) -> std::expected<void, std::string> {
    auto store = app.handle().open_store("store.json");
    if (!store) return std::unexpected(store.error());
    (*store)->set("k", "v");
    app.handle().exit(0);
    return {};
  });
  auto built = builder.build(context, backend, pool.get_executor());
  ASSERT_TRUE(built);
  ASSERT_TRUE(std::get<App>(*built).run());
  std::ifstream in(dir / "store.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "tagged " + store_to_pretty_json({{"k", "v"}}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick_desktop::shell
