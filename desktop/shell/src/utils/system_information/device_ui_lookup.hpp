// The body of `get_device_ui_information`: the four platform look-ups started together (Wi-Fi,
// device context and system information on the blocking pool, the network context in the command's
// own task), each failure logged and its members left null; then the stored device's backend
// environment and the device UID. It never fails.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "desktop/shell/src/utils/migrations/provisioned_device.hpp"
#include "desktop/shell/src/utils/system_information/get_device_ui_information.hpp"
#include "pal/src/platform/platform.hpp"
#include "runtime/src/models/uuid.hpp"
#include "runtime/src/models/tarnwick_error.hpp"

namespace tarnwick_desktop::utils::system_information {

struct DeviceUiSources {
  std::shared_ptr<const pal::Platform> platform;
  asio::any_io_executor blocking;
  std::function<std::expected<ProvisionedDevice, std::string>()> provisioned_device;
  std::function<std::expected<tarnwick::models::Uuid, tarnwick::TarnwickError>()> device_uid;
};

asio::awaitable<DeviceUiInformation> get_device_ui_information(DeviceUiSources sources);

}  // namespace tarnwick_desktop::utils::system_information
