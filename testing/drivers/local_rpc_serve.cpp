// local_rpc_serve: the desktop program's local RPC server (`Head` and `Pal` on 127.0.0.1), started
// as the program starts it, for tests in any language. Contract: testing/drivers/README.md.
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <google/protobuf/wrappers.pb.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "desktop/shell/src/rpc/local_rpc_server.hpp"
#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/utils/config/encrypted_store.hpp"
#include "desktop/shell/src/utils/logging/logging_system.hpp"
#include "desktop/shell/src/utils/migrations/program_state_to_stronghold.hpp"
#include "desktop/shell/src/utils/secret_store/secret_store.hpp"
#include "desktop/shell/src/utils/front_end_messenger/messenger.hpp"
#include "pal/src/iperf3/helper_protocol.hpp"
#include "pal/src/windows_wrappers/windows_api/api_client.hpp"
#include "runtime/src/utils/descriptor_limit.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/memory_release.hpp"
#include "runtime/src/utils/worker_pool.hpp"
#include "testing/drivers/driver_io.hpp"
#include "testing/drivers/json_log_sink.hpp"
#include "testing/drivers/platform_fixture.hpp"

namespace {

constexpr const char* kUsage =
    "local_rpc_serve --token-file F [--test-methods] [--set-up] [--log-dir DIR [--stdout-log FILE]] "
    "[--platform-fixture FILE]";
constexpr const char* log_target = "local_rpc_serve";

using Empty = google::protobuf::Empty;
using Millis = google::protobuf::UInt32Value;

// "/tarnwick.testing.Frame/Sleep": waits the given milliseconds on a timer, so tests can see the
// frame cancel an operation that is still waiting.
asio::awaitable<std::expected<Empty, grpc::Status>> sleep_operation(
    tarnwick_rpc::server::MetadataEntries, Millis request) {
  const std::string ms = std::to_string(request.value());
  tarnwick::log::info(log_target, "Sleep started", {{"ms", ms}});
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(request.value()));
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    tarnwick::log::info(log_target, "Sleep cancelled", {{"ms", ms}});
    co_return std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, "Sleep cancelled"));
  }
  tarnwick::log::info(log_target, "Sleep finished", {{"ms", ms}});
  co_return Empty();
}

tarnwick_rpc::server::ServiceTable test_methods() {
  tarnwick_rpc::server::ServiceTable table("tarnwick.testing.Frame");
  table.add("Sleep", tarnwick_rpc::server::unary_method<Millis, Empty>(sleep_operation));
  return table;
}

std::string event_line(std::string_view event, std::string_view payload_json) {
  return "EVENT {\"event\": " + nlohmann::json(std::string(event)).dump() + ", \"payload\": " +
         std::string(payload_json) + "}";
}

// Reads EMIT lines until standard input ends, then asks the main thread to stop.
void read_commands(tarnwick_desktop::AppHandle app) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    constexpr std::string_view prefix = "EMIT ";
    if (!line.starts_with(prefix)) {
      tarnwick::log::warn(log_target, "Ignoring an unknown command line", {{"line", line}});
      continue;
    }
    nlohmann::ordered_json command = nlohmann::ordered_json::parse(line.substr(prefix.size()), nullptr, false);
    if (command.is_discarded() || !command.is_object() || !command.contains("event") ||
        !command["event"].is_string()) {
      tarnwick::log::warn(log_target, "Ignoring an EMIT line that is not {\"event\": ..., \"payload\": ...}",
                          {{"line", line}});
      continue;
    }
    nlohmann::ordered_json payload = command.contains("payload") ? command["payload"] : nlohmann::ordered_json();
    app.deliver(command["event"].get<std::string>(), payload.dump());
  }
  kill(getpid(), SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the program sets it, so that what this server holds is what the program holds.
  tarnwick::utils::memory::tune_allocator();
  // The descriptor limit as the program raises it at start.
  const auto raised = tarnwick::utils::raise_descriptor_limit();
  // Iperf3 runs in the helper of this build, unless the environment names another.
  ::setenv(pal::iperf3::kHelperVariable, TARNWICK_IPERF3_HELPER_BUILT, 0);
  std::string token_file;
  bool with_test_methods = false;
  bool set_up = false;
  std::string log_dir;
  std::string stdout_log;
  std::string platform_fixture;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--token-file" && i + 1 < argc) {
      token_file = argv[++i];
    } else if (arg == "--test-methods") {
      with_test_methods = true;
    } else if (arg == "--set-up") {
      set_up = true;
    } else if (arg == "--log-dir" && i + 1 < argc) {
      log_dir = argv[++i];
    } else if (arg == "--stdout-log" && i + 1 < argc) {
      stdout_log = argv[++i];
    } else if (arg == "--platform-fixture" && i + 1 < argc) {
      platform_fixture = argv[++i];
    } else {
      return tarnwick::testing::usage(kUsage);
    }
  }
  if (token_file.empty() || (!stdout_log.empty() && log_dir.empty())) return tarnwick::testing::usage(kUsage);
  std::ifstream in(token_file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "local_rpc_serve: cannot read %s\n", token_file.c_str());
    return 2;
  }
  std::string token = tarnwick::testing::read_all(in);
  if (!token.empty() && token.back() == '\n') token.pop_back();
  if (token.empty()) {
    std::fprintf(stderr, "local_rpc_serve: the token file is empty\n");
    return 2;
  }

  // SIGTERM and SIGINT are taken by sigwait below, never by a default handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tarnwick::testing::log_json_to_stderr();
  if (!raised) tarnwick::log::warn(log_target, "The descriptor limit stays as it was", {{"error", raised.error()}});
  if (!log_dir.empty()) {
    // The program's own logging beside the JSON lines: the encrypted log files in `log_dir`; its
    // standard-output lines go to `stdout_log`, else nowhere, as standard output carries this
    // driver's PORT and EVENT lines.
    auto logging_settings = tarnwick_desktop::logging::logging_system::LoggingSettings::from_environment();
    logging_settings.log_dir = log_dir;
    logging_settings.error_reporting = {};
    tarnwick_desktop::logging::logging_system::LoggingDependencies deps;
    deps.stdout_writer = [](std::string) {};
    if (!stdout_log.empty()) {
      std::FILE* out = std::fopen(stdout_log.c_str(), "ae");
      if (out == nullptr) {
        std::fprintf(stderr, "local_rpc_serve: cannot open %s\n", stdout_log.c_str());
        return 2;
      }
      // One write a line, flushed, as the program writes its standard output.
      deps.stdout_writer = [out](std::string line) {
        std::fwrite(line.data(), 1, line.size(), out);
        std::fflush(out);
      };
    }
    if (auto started = tarnwick_desktop::logging::logging_system::start(logging_settings, std::move(deps)); !started) {
      std::fprintf(stderr, "local_rpc_serve: the logging system: %s\n", started.error().c_str());
      return 101;
    }
  }
  if (!platform_fixture.empty()) {
    try {
      pal::install_platform(
          tarnwick::testing::platform_from_fixture(platform_fixture, pal::PlatformSettings::from_environment()));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "local_rpc_serve: bad platform fixture %s: %s\n", platform_fixture.c_str(), e.what());
      return 2;
    }
  }
  auto settings = tarnwick_desktop::rpc::LocalRpcSettings::from_environment();

  asio::thread_pool handlers(4);
  tarnwick::utils::WorkerPool blocking;
  auto pal = std::make_shared<const pal::rpc::service::PalService>(blocking.get_executor());

  tarnwick_desktop::AppHandle app([](std::string_view event, std::string_view payload) {
    tarnwick::testing::print_line(event_line(event, payload));
    return true;
  });

  // The settings store is written encrypted, as the program registers it.
  app.set_store_codec(tarnwick_desktop::encrypted_store::encrypted_store_codec());
  // A restart ends this process; whoever started it starts it again. Pending store changes are
  // written first, as the program writes them before it restarts.
  app.set_restart_hook([&app]() -> std::string {
    if (auto flushed = app.flush_stores(); !flushed) {
      tarnwick::log::error(log_target, "A store could not be saved before the restart", {{"error", flushed.error()}});
    }
    tarnwick::testing::print_line("RESTART");
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  });
  if (set_up) {
    // The set-up hook's steps that need the privileged service, in its order.
    auto key = tarnwick_desktop::encrypted_store::init_store_encryption_key(tarnwick_desktop::secret_store::secret_access(app));
    if (!key) {
      std::fprintf(stderr, "local_rpc_serve: the settings store's key: %s\n", key.error().c_str());
      return 101;
    }
    auto migrated = tarnwick_desktop::utils::migrations::program_state_to_stronghold::migrate(app);
    if (!migrated) {
      std::fprintf(stderr, "local_rpc_serve: the state migration: %s\n", migrated.error().c_str());
      return 101;
    }
  }
  // As the program's set-up does: the WLAN client (handle, notifications, start-up scan) before
  // any system starts.
  (void)pal::WindowsApiClient::init();

  // The systems in the program's order: the front-end messenger before the local RPC server.
  (void)tarnwick_desktop::front_end_messenger::start_front_end_messenger_system(app);

  std::vector<tarnwick_rpc::server::ServiceTable> extra;
  if (with_test_methods) extra.push_back(test_methods());
  auto server = std::make_unique<tarnwick_desktop::rpc::RpcSystem>(handlers.get_executor(), pal, token,
                                                                  settings, std::move(extra));
  if (auto started = server->start(app); !started) {
    tarnwick::log::error(log_target, "The RPC server did not start", {{"error", started.error()}});
    return 1;
  }
  tarnwick::testing::print_line("PORT " + std::to_string(server->port()));

  std::thread(read_commands, app).detach();
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);

  server.reset();
  // Pending store changes are written at exit, as the program writes them.
  if (auto flushed = app.flush_stores(); !flushed) {
    tarnwick::log::error(log_target, "A store could not be saved at exit", {{"error", flushed.error()}});
  }
  handlers.stop();
  handlers.join();
  blocking.stop();
  // The log lines still queued for the files are written, as the program writes them before it ends.
  tarnwick_desktop::logging::logging_system::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // The command reader may still wait on standard input; nothing of it needs unwinding.
  _exit(0);
}
