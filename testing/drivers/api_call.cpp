// api_call: one backend request per run, for tests in any language. See testing/drivers/README.md.
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <grpcpp/grpcpp.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/utils/api/get_config.hpp"
#include "runtime/src/utils/api/get_script.hpp"
#include "runtime/src/utils/api/key_pair.hpp"
#include "runtime/src/utils/api/post_ssid.hpp"
#include "runtime/src/utils/api/put_device_state_request.hpp"
#include "runtime/src/utils/api/utils.hpp"
#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "services/head/head.grpc.pb.h"
#include "testing/drivers/driver_io.hpp"
#include "testing/drivers/json_log_sink.hpp"

namespace {

using namespace tarnwick;
namespace api = tarnwick::utils::api;

constexpr std::string_view kUsage =
    "api_call [--gateway URL --device-uid UID --customer-uid UID --key FILE] [--version V] "
    "[--rpc-port P --rpc-token T] [--ca-file FILE] COMMAND ARGS...\n"
    "  commands: keypair | connectivity | configure-device JSON | config [HASH] | script NAME VERSION |\n"
    "            ssid NAME | status wait_config|run_test | presigned-put URL FILE FILENAME [--encrypted]";

// The middleware's Head calls over gRPC to 127.0.0.1:<port> with the bearer token. Failures are
// dropped, as the runtime's Head wrappers drop them.
class GrpcHead : public api::HeadCalls {
 public:
  GrpcHead(int port, std::string token, asio::any_io_executor pool)
      : stub_(tarnwick::Head::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                          grpc::InsecureChannelCredentials()))),
        token_(std::move(token)),
        pool_(std::move(pool)) {}
  asio::awaitable<void> create_gateway_unreachable() override {
    co_await utils::run_blocking(pool_, [this] {
      tarnwick::ErrorMessage::CreateMessageRequest r;
      r.set_message(tarnwick::ErrorMessage::DEVICE_GATEWAY_UNREACHABLE);
      google::protobuf::Empty out;
      auto ctx = context();
      (void)stub_->CreateError(ctx.get(), r, &out);
    });
  }
  asio::awaitable<void> clear_gateway_unreachable() override {
    co_await utils::run_blocking(pool_, [this] {
      tarnwick::ErrorMessage::ClearMessageRequest r;
      r.set_message(tarnwick::ErrorMessage::DEVICE_GATEWAY_UNREACHABLE);
      google::protobuf::Empty out;
      auto ctx = context();
      (void)stub_->ClearError(ctx.get(), r, &out);
    });
  }
  asio::awaitable<void> delete_provisioned_device() override {
    log::debug("tarnwick::utils::rpc", "Sending request to `head` to delete the provisioned device it has saved");
    co_await utils::run_blocking(pool_, [this] {
      google::protobuf::Empty in, out;
      auto ctx = context();
      (void)stub_->DeleteProvisionedDevice(ctx.get(), in, &out);
    });
  }

 private:
  std::unique_ptr<grpc::ClientContext> context() const {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->AddMetadata("authorization", "Bearer " + token_);
    // A test tool must not hang on a silent peer.
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return ctx;
  }
  std::unique_ptr<tarnwick::Head::Stub> stub_;
  std::string token_;
  asio::any_io_executor pool_;
};

std::string ok(std::string json) { return "OK " + json; }
std::string err(const TarnwickError& e) { return "ERR " + e.message(); }

std::string status_json(int status) { return "{\"status\":" + std::to_string(status) + "}"; }

asio::awaitable<std::string> run_command(const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  if (cmd == "script") {
    auto r = co_await api::get_script(args[1], args[2]);
    co_return r ? ok(json::quote(*r)) : err(r.error());
  }
  if (cmd == "ssid") {
    auto r = co_await api::post_ssid(args[1]);
    co_return r ? ok(r->to_json()) : err(r.error());
  }
  if (cmd == "status") {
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
    bool encrypted = args.size() > 4 && args[4] == "--encrypted";
    auto r = co_await api::upload_to_presigned_url(std::move(file), args[1], args[3], encrypted);
    co_return r ? ok(status_json(r->status)) : err(r.error().to_request_sending_error());
  }
  // The main loop's own requests: the unsigned connectivity check and the signed device metadata post.
  auto state = GlobalState::get();
  if (!state) co_return err(state.error());
  if (cmd == "connectivity") {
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
  auto signed_request = api::sign_request(*state, std::move(request), "POST", "/configure-device", body);
  if (!signed_request) co_return err(signed_request.error());
  auto r = co_await state->api_client->send(std::move(*signed_request));
  co_return r ? ok(status_json(r->status)) : err(r.error().to_request_sending_error());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> gateway, device_uid, customer_uid, key_file, ca_file, rpc_token;
  std::optional<int> rpc_port;
  std::string version(api::agent_version);
  std::vector<std::string> command;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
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
  const bool shape_ok = (cmd == "keypair" && n == 1) || (cmd == "connectivity" && n == 1) ||
                        (cmd == "configure-device" && n == 2) || (cmd == "config" && (n == 1 || n == 2)) ||
                        (cmd == "script" && n == 3) || (cmd == "ssid" && n == 2) ||
                        (cmd == "status" && n == 2 && (command[1] == "wait_config" || command[1] == "run_test")) ||
                        (cmd == "presigned-put" && (n == 4 || (n == 5 && command[4] == "--encrypted")));
  if (!shape_ok) return tarnwick::testing::usage(kUsage);

  tarnwick::testing::log_json_to_stderr();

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
  if (gateway || device_uid || customer_uid || key_file) {
    if (!(gateway && device_uid && customer_uid && key_file)) return tarnwick::testing::usage(kUsage);
    auto dev = Uuid::parse(*device_uid);
    auto cust = Uuid::parse(*customer_uid);
    std::ifstream key_in(*key_file, std::ios::binary);
    if (!dev || !cust || !key_in) return tarnwick::testing::usage(kUsage);
    api::ApiClientEnvironment env;
    env.blocking_pool = pool.get_executor();
    env.extra_ca_file = ca_file;
    if (rpc_port) env.head = std::make_shared<GrpcHead>(*rpc_port, rpc_token.value_or(""), pool.get_executor());
    GlobalState::init({.private_key = tarnwick::testing::read_all(key_in), .sensor_gateway_url = *gateway,
                       .version = version, .commit_hash = std::string(40, '0'), .customer_uid = *cust,
                       .device_uid = *dev},
                      std::move(env));
  }
  std::string line = asio::co_spawn(pool, run_command(command), asio::use_future).get();
  std::cout << line << "\n";
  std::cout.flush();
  return 0;
}
