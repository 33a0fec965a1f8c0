// single_instance: one start of a program that keeps a single instance, for tests of the hand-over
// and of restarting in place. See testing/drivers/README.md.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/src/second_instance.hpp"
#include "desktop/shell/src/shell/restart.hpp"
#include "desktop/shell/src/shell/single_instance.hpp"
#include "pal/src/windows_wrappers/command_runner/process_runner.hpp"
#include "runtime/src/utils/descriptor_limit.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "testing/drivers/json_log_sink.hpp"

namespace {

namespace json = tarnwick::json;
using tarnwick_desktop::StartRequest;

// Prints {key:{"args":[...],"cwd":...}}, plus "env" when env_name is given. That value is read
// from this process and is null when the variable is unset.
void print_start(std::string_view key, const StartRequest& start, const char* env_name) {
  json::Writer w;
  w.begin_object().key(key).begin_object().key("args").begin_array();
  for (const auto& a : start.args) w.string(a);
  w.end_array().key("cwd").string(start.cwd);
  if (env_name) {
    const char* value = std::getenv(env_name);
    w.key("env");
    if (value) w.string(value);
    else w.null();
  }
  w.end_object().end_object();
  tarnwick::testing::print_line(w.take());
}

void print_verdict(std::string_view key, std::string_view text) {
  json::Writer w;
  w.begin_object().key(key).string(text).end_object();
  tarnwick::testing::print_line(w.take());
}

// Returns 0 when getrlimit fails, so a 0 in the output means the limit could not be read.
rlim_t soft_descriptor_limit() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

// The soft limit this image found and the one it raised it to, as the program does at start, and
// what a program it starts through the command runner finds.
void print_descriptor_limit(rlim_t found, rlim_t raised) {
  using namespace std::chrono_literals;
  // The child's own "ulimit -Sn" shows whether a program started through the command runner
  // inherits the raised limit; child is empty when the run fails, and null is printed.
  auto child = pal::windows_wrappers::run_program("/bin/sh", {"-c", "ulimit -Sn"}, 30s);
  json::Writer w;
  w.begin_object().key("descriptor_limit").begin_object().key("found").u64(found).key("raised").u64(raised);
  w.key("child");
  if (child) w.string(child->standard_output);
  else w.null();
  w.end_object().end_object();
  tarnwick::testing::print_line(w.take());
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, app_id;
  const char* env_name = nullptr;
  bool raise_limit = false;
  // Unrecognised arguments are passed over rather than refused.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--app-id" && i + 1 < argc) app_id = argv[++i];
    else if (a == "--show-env" && i + 1 < argc) env_name = argv[++i];
    else if (a == "--raise-descriptor-limit") raise_limit = true;
  }
  if (dir.empty() || app_id.empty()) {
    std::cerr << "usage: single_instance --dir DIR --app-id ID [--show-env NAME] [--raise-descriptor-limit] [ARGS...]\n";
    return 2;
  }
  // Before any thread starts, as in the program.
  const rlim_t limit_found = soft_descriptor_limit();
  if (raise_limit) (void)tarnwick::utils::raise_descriptor_limit();
  const rlim_t limit_raised = soft_descriptor_limit();
  tarnwick::testing::log_json_to_stdout();

  // Declared first: the instance closes its acceptor on this context when it goes.
  asio::io_context io;
  tarnwick_desktop::SingleInstanceSettings settings;
  settings.runtime_dir = dir;
  settings.app_id = app_id;
  const StartRequest start = tarnwick_desktop::current_start();
  auto acquired = tarnwick_desktop::SingleInstance::acquire(settings, start);
  // acquire's error is text, printed as {"error": text} with exit code 1.
  if (!acquired) {
    print_verdict("error", acquired.error());
    return 1;
  }
  // False means another instance already holds the place and took this start, so this process
  // prints handed_over and exits 0.
  if (!*acquired) {
    print_verdict("handed_over", "");
    return 0;
  }
  print_start("primary", start, env_name);
  // Printed only by the primary, and only when asked for.
  if (raise_limit) print_descriptor_limit(limit_found, limit_raised);

  // Keeps io.run on the loop thread from returning while no handler is pending.
  auto work = asio::make_work_guard(io);
  tarnwick_desktop::AppHandle app([](std::string_view event, std::string_view payload) {
    json::Writer w;
    w.begin_object().key("emit").begin_object().key("event").string(event).key("payload").string(payload);
    w.end_object().end_object();
    tarnwick::testing::print_line(w.take());
    // Every emit is reported as delivered.
    return true;
  });
  (*acquired)->serve(io.get_executor(), [app](StartRequest second) {
    print_start("second_start", second, nullptr);
    tarnwick_desktop::on_second_instance(app, second.args, second.cwd);
  });
  std::thread loop([&io] { io.run(); });

  std::string line;
  while (std::getline(std::cin, line)) {
    // Only a line reading exactly "restart" acts; any other line is ignored.
    if (line != "restart") continue;
    const std::vector<std::function<void()>> hooks = {[] { print_verdict("flushed", "settings"); },
                                                      [] { print_verdict("flushed", "logs"); }};
    // Each hook prints which store it flushed; whatever text restart_in_place returns is printed
    // under "error".
    print_verdict("error", tarnwick_desktop::restart_in_place(hooks));
  }
  // Closing stdin ends the run: the guard is released, the loop stopped, and its thread joined.
  work.reset();
  io.stop();
  loop.join();
  return 0;
}
