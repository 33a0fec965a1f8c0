// api_call: one backend request per run, for tests in any language. See testing/drivers/README.md.
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/runtimes/adapters/rpc_head_calls.hpp"
#include "runtime/src/utils/api/get_config.hpp"
#include "runtime/src/utils/api/get_script.hpp"
#include "runtime/src/utils/api/key_pair.hpp"
#include "runtime/src/utils/api/post_ssid.hpp"
#include "runtime/src/utils/api/put_device_state_request.hpp"
#include "runtime/src/utils/api/utils.hpp"
#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/rpc/channel.hpp"
#include "testing/drivers/driver_io.hpp"
#include "testing/drivers/json_log_sink.hpp"

namespace {

using namespace tarnwick;
namespace api = tarnwick::utils::api;

// Printed on any wrong call; main exits with status 2 before contacting anything.
constexpr std::string_view kUsage =
    "api_call [--gateway URL --device-uid UID --customer-uid UID --key FILE] [--version V] "
    "[--rpc-port P --rpc-token T] [--ca-file FILE] COMMAND ARGS...\n"
    "  commands: keypair | connectivity | configure-device JSON | config [HASH] | script NAME VERSION |\n"
    "            ssid NAME | status wait_config|run_test | presigned-put URL FILE FILENAME [--encrypted]";

// Every run prints exactly one line: "OK " followed by JSON, or "ERR " followed by the error's
// message.
std::string ok(std::string json) { return "OK " + json; }
std::string err(const TarnwickError& e) { return "ERR " + e.message(); }

std::string status_json(int status) { return "{\"status\":" + std::to_string(status) + "}"; }

// main has already checked the argument count for each command, so the indexes used here are in
// range. The first five commands call api functions directly. Only connectivity and
// configure-device read GlobalState here, and they return its error if main did not initialise it.
asio::awaitable<std::string> run_command(const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  if (cmd == "script") {
    auto r = co_await api::get_script(args[1], args[2]);
    // The script text is printed as a quoted JSON string, so newlines and quotes stay on the one
    // output line.
    co_return r ? ok(json::quote(*r)) : err(r.error());
  }
  if (cmd == "ssid") {
    auto r = co_await api::post_ssid(args[1]);
    co_return r ? ok(r->to_json()) : err(r.error());
  }
  if (cmd == "status") {
    // Any word other than run_test maps to WaitConfig; main only lets wait_config and run_test
    // through.
    auto r = co_await api::put_device_state_request(args[1] == "run_test" ? api::DeviceStatus::RunTest
                                                                          : api::DeviceStatus::WaitConfig);
    co_return r ? ok("null") : err(r.error());
  }
  if (cmd == "config") {
    std::optional<std::string> hash;
    if (args.size() > 1) hash = args[1];
    auto r = co_await api::get_config(hash);
    if (!r) co_return err(r.error());
    json::Writer w;
    w.begin_object().key("status");
    // The three outcomes all print the same keys. Only "updated" fills hash and config; the other
    // two print null for both.
    if (auto* u = std::get_if<api::ConfigUpdated>(&*r)) {
      w.string("updated").key("hash").string(u->hash).key("config").string(debug_text(u->config));
    } else if (std::holds_alternative<api::ConfigNotModified>(*r)) {
      w.string("not_modified").key("hash").null().key("config").null();
    } else {
      w.string("no_configuration").key("hash").null().key("config").null();
    }
    w.end_object();
    co_return ok(w.take());
  }
  if (cmd == "presigned-put") {
    std::ifstream in(args[2], std::ios::binary);
    std::string file = tarnwick::testing::read_all(in);
    // The flag is the fifth word; main accepts no other word in that place.
    bool encrypted = args.size() > 4 && args[4] == "--encrypted";
    auto r = co_await api::upload_to_presigned_url(std::move(file), args[1], args[3], encrypted);
    // A transport failure is turned into a request-sending error so it prints the same way as the
    // other commands' failures.
    co_return r ? ok(status_json(r->status)) : err(r.error().to_request_sending_error());
  }
  // The main loop's own requests: the unsigned connectivity check and the signed device metadata post.
  auto state = GlobalState::get();
  if (!state) co_return err(state.error());
  if (cmd == "connectivity") {
    // Sent without a signature, unlike configure-device below.
    api::HttpRequest request{.method = "GET",
                             .url = state->sensor_gateway_url + "/device/" + state->device_uid.to_string() + "/connectivity",
                             .headers = {}, .query = {}, .body = {}};
    auto r = co_await state->api_client->send(std::move(request));
    co_return r ? ok(status_json(r->status)) : err(r.error().to_request_sending_error());
  }
  // configure-device
  json::Value body = json::Value::parse(args[1], nullptr, false);
  if (body.is_discarded()) co_return std::string("ERR configure-device needs a JSON body");
  api::HttpRequest request{.method = "POST", .url = state->sensor_gateway_url + "/configure-device", .headers = {},
                           .query = {}, .body = json::to_text(body)};
  request.set_header("Content-Type", "application/json");
  // The signature covers the method, the path and the parsed body. Header and body must be set on
  // the request before it is signed.
  auto signed_request = api::sign_request(*state, std::move(request), "POST", "/configure-device", body);
  if (!signed_request) co_return err(signed_request.error());
  auto r = co_await state->api_client->send(std::move(*signed_request));
  co_return r ? ok(status_json(r->status)) : err(r.error().to_request_sending_error());
}

}  // namespace

// Option parsing stops at the first word that is not an option. Every later word goes into
// command, even one starting with "--", which is how "--encrypted" reaches presigned-put.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> gateway, device_uid, customer_uid, key_file, ca_file, rpc_token;
  std::optional<int> rpc_port;
  std::string version(api::agent_version);
  std::vector<std::string> command;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i onto the option's argument so the loop skips it. A missing argument yields nullopt,
    // and the caller answers with the usage line.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (!command.empty()) {
      command.push_back(a);
    } else if (a == "--gateway") {
      gateway = value();
      if (!gateway) return tarnwick::testing::usage(kUsage);
    } else if (a == "--device-uid") {
      device_uid = value();
      if (!device_uid) return tarnwick::testing::usage(kUsage);
    } else if (a == "--customer-uid") {
      customer_uid = value();
      if (!customer_uid) return tarnwick::testing::usage(kUsage);
    } else if (a == "--key") {
      key_file = value();
      if (!key_file) return tarnwick::testing::usage(kUsage);
    } else if (a == "--version") {
      auto v = value();
      if (!v) return tarnwick::testing::usage(kUsage);
      version = *v;
    } else if (a == "--ca-file") {
      ca_file = value();
      if (!ca_file) return tarnwick::testing::usage(kUsage);
    } else if (a == "--rpc-token") {
      rpc_token = value();
      if (!rpc_token) return tarnwick::testing::usage(kUsage);
    } else if (a == "--rpc-port") {
      auto v = value();
      if (!v) return tarnwick::testing::usage(kUsage);
      // stoi throws on text that is not a number or is out of range, and both cases give the usage
      // line.
      try {
        rpc_port = std::stoi(*v);
      } catch (...) {
        return tarnwick::testing::usage(kUsage);
      }
    } else if (a.starts_with("--")) {
      return tarnwick::testing::usage(kUsage);
    } else {
      command.push_back(a);
    }
  }
  if (command.empty()) return tarnwick::testing::usage(kUsage);
  const std::string& cmd = command[0];
  const std::size_t n = command.size();
  // A table of accepted shapes: command name, word count and, for status and presigned-put, the
  // allowed words. run_command indexes args on the strength of this check.
  const bool shape_ok = (cmd == "keypair" && n == 1) || (cmd == "connectivity" && n == 1) ||
                        (cmd == "configure-device" && n == 2) || (cmd == "config" && (n == 1 || n == 2)) ||
                        (cmd == "script" && n == 3) || (cmd == "ssid" && n == 2) ||
                        (cmd == "status" && n == 2 && (command[1] == "wait_config" || command[1] == "run_test")) ||
                        (cmd == "presigned-put" && (n == 4 || (n == 5 && command[4] == "--encrypted")));
  if (!shape_ok) return tarnwick::testing::usage(kUsage);

  // Log events go to stderr as JSON, which leaves stdout to the single verdict line.
  tarnwick::testing::log_json_to_stderr();

  // keypair needs no gateway, key or global state, so it runs before any of them are set up.
  if (cmd == "keypair") {
    auto priv = api::generate_private_key();
    if (!priv) {
      std::cout << err(priv.error()) << "\n";
      return 0;
    }
    auto pub = api::public_key_pem(*priv);
    if (!pub) {
      std::cout << err(pub.error()) << "\n";
      return 0;
    }
    json::Writer w;
    w.begin_object().key("private").string(*priv).key("public").string(*pub).end_object();
    std::cout << ok(w.take()) << "\n";
    return 0;
  }

  // Outlives the global state, whose client runs its transfers on it.
  static asio::thread_pool pool(3);
  // The four identity options come all together or not at all. With none, GlobalState stays
  // uninitialised and only the commands that do not read it can succeed.
  if (gateway || device_uid || customer_uid || key_file) {
    if (!(gateway && device_uid && customer_uid && key_file)) return tarnwick::testing::usage(kUsage);
    auto dev = Uuid::parse(*device_uid);
    auto cust = Uuid::parse(*customer_uid);
    std::ifstream key_in(*key_file, std::ios::binary);
    if (!dev || !cust || !key_in) return tarnwick::testing::usage(kUsage);
    api::ApiClientEnvironment env;
    env.blocking_pool = pool.get_executor();
    env.extra_ca_file = ca_file;
    if (rpc_port) {
      // The shared channel, as the runtime sets it up; the middleware's Head calls go over it. A
      // peer that cannot be reached leaves the calls skipped, as their failures would be dropped.
      utils::rpc::ConnectOptions options;
      // A test tool must not hang on a silent peer.
      options.call_deadline = std::chrono::seconds(10);
      auto connect = utils::rpc::init_channel(static_cast<std::uint16_t>(*rpc_port), rpc_token.value_or(""), options);
      // Blocks main until the channel is connected or has failed.
      auto connected = asio::co_spawn(pool, std::move(connect), asio::use_future).get();
      if (connected) {
        // The Head calls object is created only after a successful connection. On failure env.head
        // is left unset and only a warning is logged.
        env.head = std::make_shared<runtimes::adapters::RpcHeadCalls>();
      } else {
        log::warn("api_call", "No Head peer: " + connected.error().message());
      }
    }
    // The key file is read whole as PEM. The commit hash is forty '0' characters.
    GlobalState::init({.private_key = api::SharedPem(tarnwick::testing::read_all(key_in)), .sensor_gateway_url = *gateway,
                       .version = version, .commit_hash = std::string(40, '0'), .customer_uid = *cust,
                       .device_uid = *dev},
                      std::move(env));
  }
  // The command runs on the pool while main blocks on the future. Its single line is printed and
  // flushed before exit.
  std::string line = asio::co_spawn(pool, run_command(command), asio::use_future).get();
  std::cout << line << "\n";
  std::cout.flush();
  return 0;
}
