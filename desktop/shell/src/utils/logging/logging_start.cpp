#include "desktop/shell/src/utils/logging/logging_start.hpp"

#include "desktop/shell/src/shell/backend.hpp"
#include "desktop/shell/src/utils/provisioned_device/stored_provisioned_device.hpp"

namespace tarnwick_desktop::logging::logging_system {
namespace {

std::optional<error_reporting::StoredDeviceIds> stored_device_ids(
    const std::expected<ProvisionedDevice, std::string>& device) {
  if (!device) return std::nullopt;  // none stored, or the vault could not be read: no customer tags
  return error_reporting::StoredDeviceIds{device->customer_uid.to_string(), device->sensor_gateway_url};
}

}  // namespace

error_reporting::StoredDeviceReader stored_device_reader(secret_store::SecretAccess secrets) {
  return [secrets = std::move(secrets)] { return stored_device_ids(get_provisioned_device(secrets)); };
}

std::expected<void, std::string> start_logging_system(AppHandle app) {
  auto settings = LoggingSettings::from_environment();
  // With a window, standard output stays silent unless TARNWICK_LOG asks for it.
  settings.headless = !(app.backend() && app.backend()->windowed());
  LoggingDependencies deps;
  deps.stored_device = [app = std::move(app)] { return stored_device_ids(get_provisioned_device(app)); };
  return start(settings, std::move(deps));
}

}  // namespace tarnwick_desktop::logging::logging_system
