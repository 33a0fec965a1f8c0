// single_instance: one start of a program that keeps a single instance, for tests of the hand-over
// and of restarting in place. See testing/drivers/README.md.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/src/second_instance.hpp"
#include "desktop/shell/src/shell/restart.hpp"
#include "desktop/shell/src/shell/single_instance.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "testing/drivers/json_log_sink.hpp"

namespace {

namespace json = tarnwick::json;
using tarnwick_desktop::StartRequest;

void write_start(json::Writer& w, const StartRequest& start) {
  w.begin_object().key("args").begin_array();
  for (const auto& a : start.args) w.string(a);
  w.end_array().key("cwd").string(start.cwd).end_object();
}

void print_start(std::string_view key, const StartRequest& start, const char* env_name) {
  json::Writer w;
  w.begin_object().key(key);
  write_start(w, start);
  if (env_name) {
    const char* value = std::getenv(env_name);
    w.key("env");
    if (value) w.string(value);
    else w.null();
  }
  w.end_object();
  tarnwick::testing::print_line(w.take());
}

void print_verdict(std::string_view key, std::string_view text) {
  json::Writer w;
  w.begin_object().key(key).string(text).end_object();
  tarnwick::testing::print_line(w.take());
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, app_id;
  const char* env_name = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--app-id" && i + 1 < argc) app_id = argv[++i];
    else if (a == "--show-env" && i + 1 < argc) env_name = argv[++i];
  }
  if (dir.empty() || app_id.empty()) {
    std::cerr << "usage: single_instance --dir DIR --app-id ID [--show-env NAME] [ARGS...]\n";
    return 2;
  }
  tarnwick::testing::log_json_to_stdout();

  tarnwick_desktop::SingleInstanceSettings settings{dir, app_id};
  const StartRequest start = tarnwick_desktop::current_start();
  auto acquired = tarnwick_desktop::SingleInstance::acquire(settings, start);
  if (!acquired) {
    print_verdict("error", acquired.error());
    return 1;
  }
  if (!*acquired) {
    print_verdict("handed_over", "");
    return 0;
  }
  print_start("primary", start, env_name);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  tarnwick_desktop::AppHandle app([](std::string_view event, std::string_view payload) {
    json::Writer w;
    w.begin_object().key("emit").begin_object().key("event").string(event).key("payload").string(payload);
    w.end_object().end_object();
    tarnwick::testing::print_line(w.take());
    return true;
  });
  (*acquired)->serve(io.get_executor(), [app](StartRequest second) {
    print_start("second_start", second, nullptr);
    tarnwick_desktop::on_second_instance(app, second.args, second.cwd);
  });
  std::thread loop([&io] { io.run(); });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "restart") continue;
    const std::vector<std::function<void()>> hooks = {[] { print_verdict("flushed", "settings"); },
                                                      [] { print_verdict("flushed", "logs"); }};
    print_verdict("error", tarnwick_desktop::restart_in_place(hooks));
  }
  work.reset();
  io.stop();
  loop.join();
  return 0;
}
