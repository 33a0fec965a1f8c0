// runtime_run: the runtime's main loop as the desktop's launcher runs it, for end-to-end tests and
// the benchmark. Every log event goes to stdout as one JSON line; after --run-secs it stops the
// runtime and exits 0, or prints {"returned": "<display text>"} and exits 1 when the main loop
// returns first. Contract: testing/drivers/README.md.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "desktop/shell/src/utils/migrations/provisioned_device.hpp"
#include "runtime/src/runtimes/qev/runtime.hpp"
#include "runtime/src/runtimes/qev/runtime_process.hpp"
#include "runtime/src/runtimes/runtime_params.hpp"
#include "runtime/src/runtimes/runtime_settings.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "testing/drivers/driver_io.hpp"
#include "testing/drivers/json_log_sink.hpp"

#ifndef TARNWICK_BUILD_COMMIT
// Used as params.commit_hash when --commit-hash is not given; a build can define
// TARNWICK_BUILD_COMMIT to replace it.
#define TARNWICK_BUILD_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace {

using namespace tarnwick;

// Printed by fail after its reason; the parenthesised part names the two provisioning sources, and
// main accepts exactly one of them.
constexpr const char* kUsage =
    "runtime_run --rpc-port P --rpc-token T (--token-file F --staging-key K --production-key K | "
    "--stored-device FILE) --version V [--commit-hash H] --ntp HOST:PORT [--ca-file FILE] --run-secs N "
    "[--script-timeout S] [--config-wait S]";

// Accepts only a whole unsigned decimal: "42" gives 42, while "", "42s", "-1" or a value beyond
// uint64 give nullopt, because from_chars must succeed and must stop at the very end of the text.
std::optional<std::uint64_t> number(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Reads the whole file as bytes; nullopt only when it cannot be opened.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return tarnwick::testing::read_all(in);
}

// The reason goes to stderr ahead of the usage text, and main returns usage's result as its exit
// code.
int fail(const std::string& why) {
  std::fprintf(stderr, "runtime_run: %s\n", why.c_str());
  return tarnwick::testing::usage(kUsage);
}

}  // namespace

int main(int argc, char** argv) {
  // Taken first so the --run-secs deadline counts from process start, with argument parsing
  // included.
  const auto started = std::chrono::steady_clock::now();
  std::map<std::string, std::string> options;
  // Arguments are read strictly as name/value pairs: "--rpc-port 9000 --run-secs" fails because
  // the last name has no value, and a value may itself begin with "--".
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) return fail("expected --name value pairs");
    // The map key drops the two leading dashes, so "--rpc-port" is stored as "rpc-port".
    if (!options.emplace(name.substr(2), argv[i + 1]).second) return fail("option given twice: " + name);
  }
  // Each option read is removed from the map, so whatever is left at the end was never asked for
  // and is reported as unknown.
  auto take = [&options](const char* name) -> std::optional<std::string> {
    auto found = options.find(name);
    if (found == options.end()) return std::nullopt;
    std::string value = found->second;
    options.erase(found);
    return value;
  };

  runtimes::RuntimeParams params;
  auto rpc_port = take("rpc-port");
  auto rpc_token = take("rpc-token");
  auto version = take("version");
  auto ntp = take("ntp");
  auto run_secs_text = take("run-secs");
  if (!rpc_port || !rpc_token || !version || !ntp || !run_secs_text) return fail("a required option is missing");
  auto port = number(*rpc_port);
  auto run_secs = number(*run_secs_text);
  // Port 0 and anything above 65535 are refused before the narrowing cast below.
  if (!port || *port == 0 || *port > 65535) return fail("--rpc-port is not a port");
  if (!run_secs) return fail("--run-secs is not a number");
  params.rpc_port = static_cast<std::uint16_t>(*port);
  params.rpc_token = *rpc_token;
  params.app_version = *version;
  params.commit_hash = take("commit-hash").value_or(TARNWICK_BUILD_COMMIT);
  if (auto s = take("script-timeout")) {
    auto value = number(*s);
    if (!value) return fail("--script-timeout is not a number");
    params.script_timeout_secs = *value;
  }
  if (auto s = take("config-wait")) {
    auto value = number(*s);
    if (!value) return fail("--config-wait is not a number");
    params.config_wait_secs = *value;
  }

  auto token_file = take("token-file");
  auto staging_key = take("staging-key");
  auto production_key = take("production-key");
  auto stored_device = take("stored-device");
  // A token file needs both keys and no stored device; a stored device needs none of the token
  // options. Any mix, e.g. --stored-device with a stray --staging-key, reaches the final else.
  if (token_file && !stored_device) {
    if (!staging_key || !production_key) return fail("--token-file needs --staging-key and --production-key");
    auto token = read_file(*token_file);
    if (!token) return fail("cannot read the token file");
    // Only one trailing line feed is removed, so a file ending in a line feed gives the same token
    // as one without it.
    if (!token->empty() && token->back() == '\n') token->pop_back();
    params.provisioning = runtimes::ProvisioningToken{*token, *staging_key, *production_key};
  } else if (stored_device && !token_file && !staging_key && !production_key) {
    auto text = read_file(*stored_device);
    if (!text) return fail("cannot read the stored device file");
    auto device = tarnwick_desktop::ProvisionedDevice::from_json(*text);
    if (!device) return fail("the stored device document does not read: " + device.error().to_string());
    // Only these four fields of the stored document reach the runtime.
    params.provisioning = runtimes::ProvisionedDevice{device->uid, device->customer_uid, device->customer_name,
                                                      device->sensor_gateway_url};
  } else {
    return fail("give either --token-file with both keys or --stored-device");
  }

  // Settings start from the environment; the NTP server and the extra CA file given here override
  // it.
  RuntimeSettings settings = RuntimeSettings::from_process_environment();
  // The last colon splits host from port, so "[::1]:123" gives host "[::1]" and port 123. Port 0,
  // a missing colon, or an empty host as in ":123" all fail below.
  const auto colon = ntp->rfind(':');
  auto ntp_port = colon == std::string::npos ? std::nullopt : number(ntp->substr(colon + 1));
  if (!ntp_port || *ntp_port == 0 || *ntp_port > 65535 || colon == 0) return fail("--ntp is not HOST:PORT");
  settings.ntp_host = ntp->substr(0, colon);
  settings.ntp_port = static_cast<std::uint16_t>(*ntp_port);
  if (auto ca = take("ca-file")) settings.extra_ca_file = *ca;
  // std::map keeps keys sorted, so the alphabetically first leftover option is the one named.
  if (!options.empty()) return fail("unknown option --" + options.begin()->first);

  // Switched on only after every argument check, so usage errors stay plain text on stderr and
  // stdout carries only JSON lines.
  tarnwick::testing::log_json_lines_to_stdout();

  asio::io_context io;
  // Transfers of the backend client; static, as the process-wide global state's client uses it.
  static asio::thread_pool blocking_pool(4);
  runtimes::qev::RuntimeProcess process(io.get_executor(), blocking_pool.get_executor(), settings);
  asio::cancellation_signal cancel;
  std::optional<std::string> returned;
  bool ended = false;
  // The completion handler sets ended however the main loop ends. It sets returned only when the
  // coroutine returned rather than threw, holding "Ok" or the error's message.
  asio::co_spawn(io, runtimes::qev::runtime_main(std::move(params), process.environment()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, TarnwickResult<void> result) {
                   ended = true;
                   if (e) return;  // cancelled at the end of the run
                   returned = result ? std::string("Ok") : result.error().message();
                 }));

  // Without the guard, io would run out of work and stop, run_one_until would then return at once,
  // and the loop below would spin instead of waiting for the deadline.
  auto work = asio::make_work_guard(io);
  const auto deadline = started + std::chrono::seconds(*run_secs);
  while (!ended && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
  // Set only when the main loop returned on its own before the deadline.
  if (returned) {
    json::Writer w;
    w.begin_object().key("returned").string(*returned).end_object();
    tarnwick::testing::print_line(w.take());
    // std::_Exit does not flush stdio, so buffered output is flushed here first.
    std::fflush(nullptr);
    std::_Exit(1);
  }

  // Stop the loop at its current wait, end the background tasks, and let what is left finish.
  cancel.emit(asio::cancellation_type::all);
  process.stop();
  work.reset();
  // With the guard released, run_for returns as soon as no work remains, and after three seconds
  // at most.
  io.run_for(std::chrono::seconds(3));
  std::fflush(nullptr);
  // The process-wide cells (channel, global state, uploader) are made to live until the process
  // ends; leaving without running static destructors keeps them from outliving their executors.
  std::_Exit(0);
}
