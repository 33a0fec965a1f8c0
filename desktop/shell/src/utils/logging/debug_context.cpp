#include "desktop/shell/src/utils/logging/debug_context.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "desktop/shell/src/utils/logging/wifi_context_value.hpp"
#include "runtime/src/models/upload_event.hpp"
#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick_desktop::logging::debug_context {
namespace {

using tarnwick::json::Value;

void write_pretty(std::string& out, const Value& v, int depth) {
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

std::optional<std::string> os_release_name() {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (in && std::getline(in, line) && !line.empty()) return line;
  return std::nullopt;
}

}  // namespace

std::string to_pretty_text(const Value& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

DebugContextSources system_sources() {
  DebugContextSources s;
  s.wifi_context = [] { return std::expected<std::optional<pal::WiFiContext>, std::string>(std::nullopt); };
  s.network_context = [] { return std::expected<std::optional<pal::NetworkContext>, std::string>(std::nullopt); };
  s.system_info = []() -> std::expected<pal::SystemInfo, std::string> {
    pal::SystemInfo info;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) info.host_name = host;
    info.os_name = os_release_name();
    info.model_name = first_line("/sys/class/dmi/id/product_name");
    return info;
  };
  s.all_interfaces = [] { return list_interfaces(); };
  return s;
}

std::string get_debug_context(const ZeruzInfo& info, const DebugContextSources& sources) {
  const auto failure = [](const std::string& text) { return tarnwick::json::quote(text); };
  auto wifi = sources.wifi_context();
  if (!wifi) return failure(wifi.error());
  auto system = sources.system_info();
  if (!system) return failure(system.error());
  auto network = sources.network_context();
  if (!network) return failure(network.error());
  const auto interfaces = sources.all_interfaces();
  const auto chosen = default_interface(interfaces);

  // An object tree keeps its members in ascending byte order of the key, at every depth.
  Value context = Value::object();
  context["zeruz_version"] = info.version;
  context["commit_hash"] = info.commit_hash;
  context["zeruz_start_time"] = info.zeruz_start_time;
  context["wifi_context"] = *wifi ? to_json_value(**wifi) : Value(nullptr);
  context["network_context"] = *network ? pal::to_json_value(**network) : Value(nullptr);
  context["system_info"] = pal::to_json_value(*system);
  Value all = Value::array();
  for (const auto& i : interfaces) all.push_back(to_json_value(i));
  context["all_interfaces"] = std::move(all);
  context["naive_default_interface"] = chosen ? to_json_value(*chosen) : Value(nullptr);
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
