#include "desktop/shell/src/invoke_handler.hpp"

#include <cstdlib>
#include <utility>

#include "desktop/shell/src/utils/provisioned_device/stored_provisioned_device.hpp"
#include "desktop/shell/src/utils/system_information/device_ui_lookup.hpp"
#include "desktop/shell/src/utils/system_information/preferences.hpp"
#include "pal/src/location/location_settings.hpp"
#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/identity/zeruz_identity.hpp"

namespace tarnwick_desktop {
namespace {

inline constexpr std::string_view kPreferencesUnavailable = "Unable to fetch system preferences";

// A record's own JSON text as the value the page gets, its members in the order written.
shell::CommandResult command_value(const std::string& json_text) {
  auto value = nlohmann::ordered_json::parse(json_text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("the reply is not JSON"));
  return value;
}

asio::awaitable<shell::CommandResult> get_preferences_command(vornhelm::client::Client client, asio::any_io_executor blocking) {
  // The exchange blocks; it runs on the pool while the task waits.
  // Named before it is awaited (GCC 12 may destroy a co_await temporary twice).
  auto exchange = [client] { return client.get_preferences(); };
  auto read = co_await tarnwick::utils::run_blocking(std::move(blocking), std::move(exchange));
  if (!read) co_return std::unexpected(std::string(kPreferencesUnavailable));
  co_return command_value(Preferences{read->show_advanced_section, read->custom_logo_url}.to_json());
}

}  // namespace

CommandDependencies CommandDependencies::from_environment(std::shared_ptr<const pal::Platform> platform,
                                                          asio::any_io_executor blocking) {
  CommandDependencies deps{vornhelm::client::Client(), std::move(platform), std::move(blocking), {}};
  if (const char* ca = std::getenv("TARNWICK_EXTRA_CA_FILE"); ca && *ca) deps.custom_logo.extra_ca_file = ca;
  return deps;
}

shell::CommandTable program_commands(CommandDependencies deps) {
  auto shared = std::make_shared<const CommandDependencies>(std::move(deps));
  shell::CommandTable table;
  table.add_async("get_preferences", [shared](AppHandle, nlohmann::json) -> asio::awaitable<shell::CommandResult> {
    // Awaitables are named before they are awaited (GCC 12 may destroy a co_await temporary twice).
    auto read = get_preferences_command(shared->vornhelm, shared->blocking);
    co_return co_await std::move(read);
  });
  table.add_async("get_custom_logo", [shared](AppHandle app, nlohmann::json) -> asio::awaitable<shell::CommandResult> {
    auto fetch = utils::custom_logo::get_custom_logo(app, shared->vornhelm, shared->blocking, shared->custom_logo);
    auto logo = co_await std::move(fetch);
    co_return logo ? nlohmann::ordered_json(*logo) : nlohmann::ordered_json(nullptr);
  });
  table.add_sync("get_provisioned_device", [](const AppHandle& app, const nlohmann::json&) -> shell::CommandResult {
    auto device = commands::get_provisioned_device(app);
    if (!device) return std::unexpected(device.error());
    return command_value(*device);
  });
  table.add_sync("open_location_settings", [shared](const AppHandle&, const nlohmann::json&) -> shell::CommandResult {
    if (auto opened = pal::location::open_location_settings(shared->platform->settings); !opened)
      return std::unexpected(opened.error());
    return nlohmann::ordered_json(nullptr);
  });
  table.add_async("get_device_ui_information", [shared](AppHandle app, nlohmann::json) -> asio::awaitable<shell::CommandResult> {
    utils::system_information::DeviceUiSources sources{
        shared->platform,
        shared->blocking,
        [app] { return get_provisioned_device(app); },
        [] { return tarnwick::utils::os::generate_device_uid(); },
    };
    auto gather = utils::system_information::get_device_ui_information(std::move(sources));
    auto info = co_await std::move(gather);
    co_return command_value(info.to_json());
  });
  return table;
}

InvokeHandler invoke_handler(CommandDependencies deps) { return program_commands(std::move(deps)).handler(); }

}  // namespace tarnwick_desktop
