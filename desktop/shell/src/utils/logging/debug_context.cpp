/*
 * Builds a support snapshot as pretty JSON from four gatherings and a clock, with write_pretty
 * doing the layout. system_sources supplies the machine's own gatherings; the network one runs to
 * completion on a private event loop in gather_network_context. get_debug_context calls them in
 * order and stops at the first failure, returning only that failure's text as a JSON string. The
 * argument-free get_debug_context needs the agent information from zeruz_info and otherwise
 * reports its absence the same way.
 */
#include "desktop/shell/src/utils/logging/debug_context.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <memory>

#include "desktop/shell/src/utils/logging/wifi_context_value.hpp"
#include "pal/src/device_information/common.hpp"
#include "pal/src/network_context/get_network_context.hpp"
#include "pal/src/wifi_context/get_wifi_context.hpp"
#include "runtime/src/models/upload_event.hpp"
#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick_desktop::logging::debug_context {
namespace {

using tarnwick::json::Value;

void write_pretty(std::string& out, const Value& v, int depth) {
  // pad indents members one level deeper than the closing bracket: {"a":[1]} at depth 0 becomes {,
  // then two spaces and "a": [, then four spaces and 1, then two spaces and ], then }, each on its
  // own line.
  const std::string pad(2 * (depth + 1), ' ');
  const std::string close_pad(2 * depth, ' ');
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, member] : v.items()) {
      if (!first) out += ",\n";
      first = false;
      out += pad + tarnwick::json::quote(key) + ": ";
      write_pretty(out, member, depth + 1);
    }
    out += "\n" + close_pad + "}";
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& element : v) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      write_pretty(out, element, depth + 1);
    }
    out += "\n" + close_pad + "]";
  } else {
    out += tarnwick::json::to_text(v);
  }
}

using NetworkOutcome = std::expected<std::optional<tarnwick::NetworkContext>, tarnwick::TarnwickError>;

asio::awaitable<NetworkOutcome> network_context_of(std::shared_ptr<const pal::Platform> platform,
                                                   asio::any_io_executor blocking) {
  // Named before it is awaited (GCC 12 may destroy a co_await temporary twice).
  auto gathering = pal::network_context::get_network_context(*platform, std::move(blocking));
  co_return co_await std::move(gathering);
}

using Gathered = std::expected<std::optional<pal::NetworkContext>, std::string>;

// The gathering runs on an event loop of the calling thread's own, its blocking steps included, so
// it needs no thread of the executor the caller may itself be a worker of (an archive made inside
// an RPC call): waits for the shared IP-information cache park this thread alone.
Gathered gather_network_context(std::shared_ptr<const pal::Platform> platform) {
  // With the work guard, run() keeps going until the completion handler resets it, so run()
  // returns only after result has been set.
  asio::io_context loop(1);
  auto keep_running = asio::make_work_guard(loop);
  std::optional<Gathered> result;
  asio::co_spawn(loop, network_context_of(std::move(platform), loop.get_executor()),
                 [&](std::exception_ptr failure, NetworkOutcome outcome) {
                   keep_running.reset();
                   // Four outcomes: an exception becomes its what() text, a gathering error its
                   // message, a context is converted by pal::from_message, and no context is an
                   // empty success.
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       result.emplace(std::unexpect, e.what());
                     } catch (...) {
                       result.emplace(std::unexpect, "the network context gathering failed");
                     }
                   } else if (!outcome) {
                     result.emplace(std::unexpect, outcome.error().message());
                   } else if (*outcome) {
                     result.emplace(pal::from_message(**outcome));
                   } else {
                     result.emplace(std::nullopt);
                   }
                 });
  loop.run();
  return std::move(*result);
}

}  // namespace

std::string to_pretty_text(const Value& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

DebugContextSources system_sources() {
  DebugContextSources s;
  // Each lambda captures nothing and calls pal::platform() when it runs, not when system_sources
  // does; errors become their message text.
  s.wifi_context = []() -> std::expected<std::optional<pal::WiFiContext>, std::string> {
    auto context = pal::wifi_context::get_wifi_context(*pal::platform());
    if (!context) return std::unexpected(context.error().message());
    return std::move(*context);
  };
  s.system_info = []() -> std::expected<pal::SystemInfo, std::string> {
    auto info = pal::device_information::get_system_info(*pal::platform());
    if (!info) return std::unexpected(info.error().message());
    return std::move(*info);
  };
  s.network_context = [] { return gather_network_context(pal::platform()); };
  s.all_interfaces = [] { return list_interfaces(); };
  return s;
}

std::string get_debug_context(const ZeruzInfo& info, const DebugContextSources& sources) {
  // A failure replaces the whole snapshot with the quoted message: if wifi_context fails,
  // system_info and network_context are never called and the result is just a JSON string.
  const auto failure = [](const std::string& text) { return tarnwick::json::quote(text); };
  auto wifi = sources.wifi_context();
  if (!wifi) return failure(wifi.error());
  auto system = sources.system_info();
  if (!system) return failure(system.error());
  auto network = sources.network_context();
  if (!network) return failure(network.error());
  // The interface list has no failure case and is listed whole, whatever default_interface picks
  // from it.
  const auto interfaces = sources.all_interfaces();
  const auto chosen = default_interface(interfaces);

  // An object tree keeps its members in ascending byte order of the key, at every depth.
  Value context = Value::object();
  context["zeruz_version"] = info.version;
  context["commit_hash"] = info.commit_hash;
  context["zeruz_start_time"] = info.zeruz_start_time;
  // An absent wifi or network context, or no chosen interface, is written as JSON null rather than
  // left out.
  context["wifi_context"] = *wifi ? to_json_value(**wifi) : Value(nullptr);
  context["network_context"] = *network ? pal::to_json_value(**network) : Value(nullptr);
  context["system_info"] = pal::to_json_value(*system);
  Value all = Value::array();
  for (const auto& i : interfaces) all.push_back(to_json_value(i));
  context["all_interfaces"] = std::move(all);
  context["naive_default_interface"] = chosen ? to_json_value(*chosen) : Value(nullptr);
  // The time comes from sources.clock, so a caller can fix it by supplying its own WallClock.
  context["log_upload_time"] = tarnwick::entity_uploader::events::rfc3339_timestamp(sources.clock->now());
  return to_pretty_text(context);
}

std::string get_debug_context() {
  const ZeruzInfo* info = zeruz_info();
  // Logging sets the agent information before anything can archive; a caller that comes first
  // gets the fact in place of a snapshot rather than a crash.
  if (!info) return tarnwick::json::quote("agent information not set: logging has not started");
  return get_debug_context(*info, system_sources());
}

}  // namespace tarnwick_desktop::logging::debug_context
