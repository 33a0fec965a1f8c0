/*
 * Builds the table of front-end commands from one shared, read-only copy of the dependencies that
 * every handler captures. Asynchronous handlers await coroutines that move blocking work onto the
 * `blocking` executor. Synchronous handlers answer on the calling thread. Every record passes
 * through command_value, whose ordered_json keeps the members in the order the record wrote them.
 */
#include "desktop/shell/src/invoke_handler.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

#include "desktop/shell/src/utils/provisioned_device/stored_provisioned_device.hpp"
#include "desktop/shell/src/utils/system_information/device_ui_lookup.hpp"
#include "desktop/shell/src/utils/system_information/preferences.hpp"
#include "pal/src/location/location_settings.hpp"
#include "runtime/src/utils/identity/zeruz_identity.hpp"

namespace tarnwick_desktop {
namespace {

inline constexpr std::string_view kPreferencesUnavailable = "Unable to fetch system preferences";

// A record's own JSON text as the value the page gets, its members in the order written.
shell::CommandResult command_value(const std::string& json_text) {
  // With no callback and exceptions off, invalid text yields a discarded value rather than a
  // throw.
  auto value = nlohmann::ordered_json::parse(json_text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("the reply is not JSON"));
  return value;
}

// The client is captured by value, so the inner coroutine owns its copy while it runs on the
// blocking executor; use_awaitable suspends the outer task until it finishes.
asio::awaitable<shell::CommandResult> get_preferences_command(vornhelm::client::Client client, asio::any_io_executor blocking) {
  // The exchange blocks; it runs on the pool while the task waits.
  auto read = co_await asio::co_spawn(
      blocking, [client]() -> asio::awaitable<vornhelm::models::VornhelmResult<vornhelm::models::Preferences>> {
        co_return client.get_preferences();
      },
      asio::use_awaitable);
  // Every read failure becomes the same fixed message, and the cause is not passed on.
  if (!read) co_return std::unexpected(std::string(kPreferencesUnavailable));
  // Only the two fields the page uses are copied, and they go through JSON text so their order is
  // kept.
  co_return command_value(Preferences{read->show_advanced_section, read->custom_logo_url}.to_json());
}

}  // namespace

shell::CommandTable program_commands(CommandDependencies deps) {
  // A single copy that every handler shares, alive as long as any handler holds it.
  auto shared = std::make_shared<const CommandDependencies>(std::move(deps));
  shell::CommandTable table;
  // Asynchronous handlers take their arguments by value, so the arguments survive the coroutine's
  // suspensions.
  table.add_async("get_preferences", [shared](AppHandle, nlohmann::json) -> asio::awaitable<shell::CommandResult> {
    co_return co_await get_preferences_command(shared->vornhelm, shared->blocking);
  });
  table.add_sync("get_provisioned_device", [](const AppHandle& app, const nlohmann::json&) -> shell::CommandResult {
    auto device = commands::get_provisioned_device(app);
    if (!device) return std::unexpected(device.error());
    return command_value(*device);
  });
  table.add_sync("open_location_settings", [shared](const AppHandle&, const nlohmann::json&) -> shell::CommandResult {
    // The opener's error text goes to the page unchanged; on success the page gets null.
    if (auto opened = pal::location::open_location_settings(shared->platform->settings); !opened)
      return std::unexpected(opened.error());
    return nlohmann::ordered_json(nullptr);
  });
  table.add_async("get_device_ui_information", [shared](AppHandle app, nlohmann::json) -> asio::awaitable<shell::CommandResult> {
    // The handle is captured by value, so the provisioned-device look-up can run after this frame
    // suspends.
    utils::system_information::DeviceUiSources sources{
        shared->platform,
        shared->blocking,
        [app] { return get_provisioned_device(app); },
        [] { return tarnwick::utils::os::generate_device_uid(); },
    };
    auto info = co_await utils::system_information::get_device_ui_information(std::move(sources));
    co_return command_value(info.to_json());
  });
  return table;
}

// The table is built from scratch each time, and only its handler is kept.
InvokeHandler invoke_handler(CommandDependencies deps) { return program_commands(std::move(deps)).handler(); }

}  // namespace tarnwick_desktop
