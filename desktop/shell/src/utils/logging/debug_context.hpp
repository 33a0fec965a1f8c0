// A snapshot of the agent's identity and the machine's network state for support archives, as
// pretty JSON text. It never fails: when a piece cannot be gathered the text is a JSON string
// holding that failure's message.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "desktop/shell/src/utils/logging/network_interfaces.hpp"
#include "desktop/shell/src/zeruz_info.hpp"
#include "pal/src/device_information/system_info.hpp"
#include "pal/src/network_context/network_context.hpp"
#include "pal/src/wifi_context/wifi_context.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick_desktop::logging::debug_context {

// The gatherings the snapshot is made of. A failure is its display text.
struct DebugContextSources {
  std::function<std::expected<std::optional<pal::WiFiContext>, std::string>()> wifi_context;
  std::function<std::expected<pal::SystemInfo, std::string>()> system_info;
  std::function<std::expected<std::optional<pal::NetworkContext>, std::string>()> network_context;
  std::function<std::vector<NetworkInterface>()> all_interfaces;
  const tarnwick::utils::WallClock* clock = &tarnwick::utils::system_wall_clock();
};

// The machine's own gatherings through the process's platform layer. Each runs to its end on the
// calling thread, the asynchronous network context on an event loop of that thread's own.
DebugContextSources system_sources();

std::string get_debug_context(const ZeruzInfo& info, const DebugContextSources& sources);
// With the process's agent information and the machine's gatherings.
std::string get_debug_context();

// Pretty JSON: two spaces per depth, "key": value, [] and {} when empty, no final line feed;
// numbers and escapes as the compact writer writes them.
std::string to_pretty_text(const tarnwick::json::Value& value);

}  // namespace tarnwick_desktop::logging::debug_context
