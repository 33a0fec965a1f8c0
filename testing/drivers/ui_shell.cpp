// ui_shell: the window shell's parts that need no display, for tests in any language: what the
// program's own scheme serves, what the bridge admits and answers, and the front end's commands as the program
// dispatches them. Contract: testing/drivers/README.md.
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/shell/src/invoke_handler.hpp"
#include "desktop/shell/src/shell/assets/asset_server.hpp"
#include "desktop/shell/src/shell/assets/asset_table.hpp"
#include "desktop/shell/src/shell/assets/content_security_policy.hpp"
#include "desktop/shell/src/shell/bridge/bridge_host.hpp"
#include "desktop/shell/src/shell/bridge/permissions.hpp"
#include "desktop/shell/src/shell/builder.hpp"
#include "desktop/shell/src/shell/headless_backend.hpp"
#include "desktop/shell/src/app_context.hpp"
#include "desktop/shell/src/utils/startup/xdg_folders.hpp"
#include "pal/src/windows_wrappers/windows_api/api_client.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/worker_pool.hpp"
#include "testing/drivers/driver_io.hpp"
#include "testing/drivers/json_log_sink.hpp"
#include "testing/drivers/platform_fixture.hpp"

namespace {

// Printed when the arguments match none of the four modes.
constexpr const char* kUsage =
    "ui_shell asset PATH | ui_shell check WINDOW ORIGIN CALL [ARG] | ui_shell bridge WINDOW ORIGIN | "
    "ui_shell dispatch [--platform-fixture FILE]";

// Hashes with OpenSSL's one-shot EVP_Digest and writes each byte as two lowercase hex digits, high
// nibble first. For example, 0xa5 gives "a5", so a SHA-256 becomes 64 characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// Prints a fingerprint of the response rather than its body: status, content type, headers, length
// and the body's SHA-256. ordered_json keeps insertion order, so the keys appear in that order.
int asset(const std::string& path) {
  auto served = tarnwick_desktop::shell::assets::serve_asset(tarnwick_desktop::shell::assets::embedded_assets(), path,
                                                             tarnwick_desktop::shell::assets::content_security_policy());
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [name, value] : served.headers) headers[name] = value;
  nlohmann::ordered_json line;
  line["status"] = served.status;
  line["content_type"] = served.content_type;
  line["headers"] = headers;
  line["length"] = served.body.size();
  line["sha256"] = sha256_hex(served.body);
  tarnwick::testing::print_line(line.dump());
  return 0;
}

// Prints {"allowed":true} or {"allowed":false,"error":...}; the scope's resource directory comes
// from the environment, as in the shell.
int check(const std::string& window, const std::string& origin, const std::string& call, std::optional<std::string> arg) {
  tarnwick_desktop::shell::bridge::BridgeScope scope;
  scope.resource_dir = tarnwick_desktop::ShellSettings::from_environment().resource_dir;
  auto admitted = tarnwick_desktop::shell::bridge::check_call(scope, window, origin, call, arg);
  nlohmann::ordered_json line;
  line["allowed"] = admitted.has_value();
  if (!admitted) line["error"] = admitted.error();
  tarnwick::testing::print_line(line.dump());
  return 0;
}

// Each line of standard input is one message of a page of WINDOW at ORIGIN, run by the bridge host
// as the windowed shell runs it; its envelope is printed. No window and no program command is behind
// it: the calls that need one answer an error.
int bridge(const std::string& window, const std::string& origin) {
  tarnwick_desktop::shell::bridge::BridgeScope scope;
  scope.resource_dir = tarnwick_desktop::ShellSettings::from_environment().resource_dir;
  tarnwick_desktop::shell::bridge::BridgeFacilities facilities;
  facilities.version = std::string(tarnwick_desktop::kAppVersion);
  tarnwick_desktop::shell::bridge::BridgeHost host(std::move(scope), std::move(facilities));
  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines are skipped. Every other line goes to the host even if it is not JSON, and each
    // envelope the host sends back is printed as one line.
    if (line.empty()) continue;
    host.handle(window, origin, line, [](std::string envelope) { tarnwick::testing::print_line(envelope); });
  }
  return 0;
}

int dispatch(const std::string& platform_fixture) {
  // An empty path installs no fixture here.
  if (!platform_fixture.empty()) {
    try {
      pal::install_platform(tarnwick::testing::platform_from_fixture(platform_fixture, pal::PlatformSettings::from_environment()));
    } catch (const std::exception& e) {
      // A fixture that fails to load ends with exit code 2 before anything else starts.
      std::fprintf(stderr, "ui_shell: bad platform fixture %s: %s\n", platform_fixture.c_str(), e.what());
      return 2;
    }
  }
  // As the program's set-up does first: the WLAN client (handle, notifications, start-up scan),
  // on the machine's wireless interfaces or the scripted world of TARNWICK_WLAN_FIXTURE.
  (void)pal::WindowsApiClient::init();
  // Four threads run the application; the pool is joined only after every call has replied.
  asio::thread_pool runtime(4);
  tarnwick::utils::WorkerPool blocking;
  const auto folders = tarnwick_desktop::utils::startup::XdgFolders::from_environment();
  tarnwick_desktop::shell::Builder builder;
  builder.invoke_handler(tarnwick_desktop::invoke_handler(
      tarnwick_desktop::CommandDependencies::from_environment(pal::platform(), blocking.get_executor())));
  // The headless backend stands in for windows, so the app is built without a display.
  auto built = builder.build(tarnwick_desktop::generate_app_context(folders.data_dir(tarnwick_desktop::kApplicationId)),
                             std::make_shared<tarnwick_desktop::shell::HeadlessBackend>(), runtime.get_executor());
  // A failed build, or a result that is not an App, exits with code 2.
  if (!built || !std::holds_alternative<tarnwick_desktop::shell::App>(*built)) {
    std::fprintf(stderr, "ui_shell: the application could not be built\n");
    return 2;
  }
  const tarnwick_desktop::AppHandle app = std::get<tarnwick_desktop::shell::App>(*built).handle();

  // Reply callbacks can run on the pool's threads, so the count of unanswered calls is kept under
  // the mutex.
  std::mutex mutex;
  std::condition_variable all_replied;
  int outstanding = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    // Held to the bridge's limits, as a page's message is: a line nested too deep or too long is no call.
    auto request = tarnwick_desktop::shell::bridge::parse_bridge_message(line).value_or(nlohmann::json::value_t::discarded);
    // A line that is not an object with a string command gets no reply line, only a warning on
    // stderr.
    if (request.is_discarded() || !request.is_object() || !request.contains("command") || !request["command"].is_string()) {
      tarnwick::log::warn("ui_shell", "Ignoring a line that is not a call", {{"line", line}});
      continue;
    }
    // The request's id is echoed back as given, of any JSON type; without one, the reply's id is
    // null.
    nlohmann::ordered_json id = request.contains("id") ? nlohmann::ordered_json(request["id"]) : nlohmann::ordered_json();
    {
      std::lock_guard lock(mutex);
      // Counted before invoke, so a reply that arrives at once cannot bring the count to zero
      // early.
      ++outstanding;
    }
    // A per-call flag: a second reply to the same call prints second_reply instead of a result.
    auto replied = std::make_shared<std::atomic<bool>>(false);
    app.invoke(tarnwick_desktop::Invocation{
        request["command"].get<std::string>(), request.value("args", nlohmann::json::object()),
        [&, id, replied](tarnwick_desktop::InvocationResult result) {
          nlohmann::ordered_json out;
          out["id"] = id;
          if (replied->exchange(true)) {
            out["second_reply"] = true;
          } else if (result) {
            out["ok"] = *result;
          } else {
            out["err"] = result.error();
          }
          // The replace handler writes invalid UTF-8 in a result as replacement characters instead
          // of throwing.
          tarnwick::testing::print_line(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
          std::lock_guard lock(mutex);
          // Every reply decrements, a second reply included, so the count can fall below zero;
          // hence the wait below tests <= 0.
          --outstanding;
          all_replied.notify_all();
        }});
  }
  // Waits until each call that was read has been answered, then joins the application's threads.
  std::unique_lock lock(mutex);
  all_replied.wait(lock, [&] { return outstanding <= 0; });
  lock.unlock();
  runtime.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Logs go to stderr, so stdout carries only each mode's output lines.
  tarnwick::testing::log_json_to_stderr();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "asset" && argc == 3) return asset(argv[2]);
  // check takes an optional fifth argument and passes it on as the call's argument.
  if (mode == "check" && (argc == 5 || argc == 6))
    return check(argv[2], argv[3], argv[4], argc == 6 ? std::optional<std::string>(argv[5]) : std::nullopt);
  if (mode == "bridge" && argc == 4) return bridge(argv[2], argv[3]);
  if (mode == "dispatch" && argc == 2) return dispatch("");
  if (mode == "dispatch" && argc == 4 && std::string(argv[2]) == "--platform-fixture") return dispatch(argv[3]);
  // Any other arguments print the usage text.
  return tarnwick::testing::usage(kUsage);
}
