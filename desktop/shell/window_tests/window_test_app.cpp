// A program on the windowed shell that shows test pages instead of the front end, for the window
// tests (window_shell_test.py): the real GTK back end, bridge, grants, navigation rule and
// content-security policy, with commands of its own that let the pages report what they saw.
//
//   window_test_app MAIN_PATH ABOUT_PATH [--program-assets | --origin ORIGIN]
//
// --program-assets serves the program's own asset table (the front end or the placeholder page)
// instead of the test pages, to look at the program's pages in windows the test can show; the app
// then answers get_device_ui_information with fixed texts, so the Advanced dialog has its rows.
// --origin loads the pages from ORIGIN (the front end's development server, http://127.0.0.1:PORT),
// which takes the own scheme's place in the navigation rule and the bridge, as in the program built
// with TARNWICK_UI_DEV_SERVER.
// Standard output, one JSON object a line: {"report": value} for each `report` command,
// {"from_page": event, "payload": value} for each event a page emits, {"window_event": label,
// "kind": ...}, {"ready": true} once set-up ran, and {"exit": status}. Standard input, one line each:
// "EMIT <event> <payload JSON>", "ACT <label> show|hide|focus|close", "VISIBLE <label>",
// "SETTLED <label> <text>", "EVAL <label> <function body>", "QUIT". EVAL runs the body as an async
// function in the page and answers {"evaluated": label, "value": <what it returned>}. SETTLED answers {"settled": label, "value": {...}} once the page's
// fonts are no longer loading and two frames have been drawn (so a shown window's image is current):
// whether its text holds <text>, and each font face's family, weight and status.
// At start it raises its soft descriptor limit as the program does, so that what the handler of an
// address a page opens is given can be checked.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/shell/src/shell/assets/asset_table.hpp"
#include "desktop/shell/src/shell/assets/content_security_policy.hpp"
#include "desktop/shell/src/shell/builder.hpp"
#include "desktop/shell/src/shell/commands.hpp"
#include "desktop/shell/src/shell/gtk/gtk_backend.hpp"
#include "runtime/src/utils/descriptor_limit.hpp"
#include "runtime/src/utils/log.hpp"
#include "testing/drivers/json_log_sink.hpp"

namespace tarnwick_desktop::shell::assets {
const AssetTable& window_test_pages();
}

namespace {

using namespace tarnwick_desktop;

void out(const nlohmann::ordered_json& line) { tarnwick::testing::print_line(line.dump()); }

std::string kind_name(shell::WindowEventKind kind) {
  switch (kind) {
    case shell::WindowEventKind::Resized: return "resized";
    case shell::WindowEventKind::Focused: return "focused";
    case shell::WindowEventKind::Unfocused: return "unfocused";
    case shell::WindowEventKind::CloseRequested: return "close_requested";
    case shell::WindowEventKind::Destroyed: return "destroyed";
  }
  return "unknown";
}

// The page state SETTLED reports; the window must be shown (a hidden page draws no frames).
constexpr const char* kSettledScript = R"js(
await document.fonts.ready;
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
return JSON.stringify({
  text: document.body.innerText.includes(wanted),
  fonts: [...document.fonts].map((f) => ({family: f.family, weight: f.weight, status: f.status})),
});
)js";

// Runs `body` as an async function in the page of `label` (with `wanted` as its one argument) and
// writes {key: label, "value": the JSON text it returned, parsed}.
void call_in_page(const std::shared_ptr<shell::gtk::GtkBackend>& backend, std::string key, std::string label,
                  std::string body, std::string wanted) {
  backend->post([backend, key = std::move(key), label = std::move(label), body = std::move(body), wanted = std::move(wanted)] {
    WebKitWebView* view = backend->web_view(label);
    if (!view) {
      out({{key, label}, {"error", "no such window"}});
      return;
    }
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "wanted", "s", wanted.c_str());
    auto* names = new std::pair<std::string, std::string>(key, label);
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::pair<std::string, std::string>> names(static_cast<std::pair<std::string, std::string>*>(data));
          const auto& [key, label] = *names;
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            out({{key, label}, {"error", error ? error->message : "no value"}});
            if (error) g_error_free(error);
            return;
          }
          char* text = jsc_value_to_string(value);
          out({{key, label}, {"value", nlohmann::ordered_json::parse(text ? text : "null", nullptr, false)}});
          g_free(text);
          g_object_unref(value);
        },
        names);
  });
}

void read_commands(AppHandle app, std::shared_ptr<shell::gtk::GtkBackend> backend) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "EMIT") {
      std::string event;
      words >> event;
      std::string payload;
      std::getline(words, payload);
      if (!payload.empty() && payload.front() == ' ') payload.erase(0, 1);
      app.emit(event, payload.empty() ? "null" : payload);
    } else if (verb == "ACT") {
      std::string label, action;
      words >> label >> action;
      shell::WindowAction a = action == "show"   ? shell::WindowAction::Show
                              : action == "hide" ? shell::WindowAction::Hide
                              : action == "focus" ? shell::WindowAction::SetFocus
                                                  : shell::WindowAction::Close;
      const bool exists = app.window_action(label, a);
      out({{"acted", label}, {"exists", exists}});
    } else if (verb == "VISIBLE") {
      std::string label;
      words >> label;
      auto visible = app.window_is_visible(label);
      out({{"visible", label}, {"value", visible ? nlohmann::ordered_json(*visible) : nlohmann::ordered_json(visible.error())}});
    } else if (verb == "SETTLED") {
      std::string label, wanted;
      words >> label;
      std::getline(words, wanted);
      if (!wanted.empty() && wanted.front() == ' ') wanted.erase(0, 1);
      call_in_page(backend, "settled", label, kSettledScript, wanted);
    } else if (verb == "EVAL") {
      std::string label, body;
      words >> label;
      std::getline(words, body);
      call_in_page(backend, "evaluated", label, "return JSON.stringify(await (async () => {" + body + "})());", "");
    } else if (verb == "QUIT") {
      app.exit(0);
      return;
    }
  }
  app.exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const bool program_assets = argc == 4 && std::string_view(argv[3]) == "--program-assets";
  const bool other_origin = argc == 5 && std::string_view(argv[3]) == "--origin";
  if (argc != 3 && !program_assets && !other_origin) {
    std::fprintf(stderr, "usage: window_test_app MAIN_PATH ABOUT_PATH [--program-assets | --origin ORIGIN]\n");
    return 2;
  }
  (void)tarnwick::utils::raise_descriptor_limit();
  tarnwick::testing::log_json_to_stderr();
  if (auto display = shell::gtk::open_display(); !display) {
    std::fprintf(stderr, "window_test_app: %s\n", display.error().c_str());
    return 101;
  }
  shell::gtk::GtkBackendSettings settings;
  settings.assets = program_assets ? &shell::assets::embedded_assets() : &shell::assets::window_test_pages();
  settings.csp = std::string(shell::assets::content_security_policy());
  settings.scope.resource_dir = ShellSettings::from_environment().resource_dir;
  settings.version = program_assets || other_origin ? std::string(TARNWICK_RELEASE_VERSION) : "9.8.7";
  if (other_origin) {
    settings.scope.own_origin = argv[4];
    settings.csp.clear();
  }
  auto backend = std::make_shared<shell::gtk::GtkBackend>(settings);

  asio::thread_pool pool(2);
  shell::CommandTable commands;
  commands.add_sync("report", [](const AppHandle&, const nlohmann::json& args) -> shell::CommandResult {
    out({{"report", nlohmann::ordered_json(args)}});
    return nlohmann::ordered_json(nullptr);
  });
  commands.add_sync("echo", [](const AppHandle&, const nlohmann::json& args) -> shell::CommandResult {
    return nlohmann::ordered_json(args);
  });
  // What the program's Advanced dialog shows, for looking at the program's pages.
  commands.add_sync("get_device_ui_information", [](const AppHandle&, const nlohmann::json&) -> shell::CommandResult {
    nlohmann::ordered_json info;
    for (const char* key : {"ipAddress", "macAddress", "gatewayAddress", "primaryDnsServer", "secondaryDnsServer",
                            "publicIpAddress", "isp", "computerName", "osVersion", "ssid", "signal", "phyMode",
                            "security", "mcsIndex", "channel", "buildEnvironment", "backendEnvironment", "deviceUid",
                            "band", "apMac"}) {
      info[key] = std::string("test ") + key;
    }
    return info;
  });
  commands.add_async("slow", [](AppHandle, nlohmann::json args) -> asio::awaitable<shell::CommandResult> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
    co_return nlohmann::ordered_json{{"later", nlohmann::ordered_json(args)}};
  });

  shell::Builder builder;
  builder.invoke_handler(commands.handler());
  builder.on_window_event([](const AppHandle&, const shell::WindowEvent& event) {
    out({{"window_event", event.label}, {"kind", kind_name(event.kind)}, {"width", event.size.width}, {"height", event.size.height}});
  });
  builder.setup([backend](shell::App& app) -> std::expected<void, std::string> {
    AppHandle handle = app.handle();
    for (const char* event : {"app-live", "result", "updated-token"}) {
      handle.listen(event, [event, handle](std::string_view payload) {
        out({{"from_page", event}, {"payload", nlohmann::ordered_json::parse(payload, nullptr, false)}});
        // The page is live: what it listened for before saying so must reach it.
        if (std::string_view(event) == "app-live") handle.emit("ping", R"({"n":1})");
      });
    }
    std::thread(read_commands, handle, backend).detach();
    out({{"ready", true}});
    return {};
  });
  shell::AppContext context{"org.example.window-test", "Window test", "9.8.7",
                            {{"main", argv[1], "Window test main", 380, 600}, {"about", argv[2], "Window test about", 380, 600}},
                            {}};
  auto built = builder.build(context, backend, pool.get_executor());
  if (!built) {
    std::fprintf(stderr, "window_test_app: %s\n", built.error().c_str());
    return 101;
  }
  auto status = std::get<shell::App>(*built).run();
  out({{"exit", status ? *status : 101}});
  std::fflush(stdout);
  std::_Exit(status ? *status : 101);
}
