// The device reports: the system identity, the system information and device context, and the
// system and app activity.
#pragma once

#include <expected>
#include <string>

#include "pal/src/device_information/system_info.hpp"
#include "pal/src/platform/platform.hpp"
#include "rpc/src/messages.hpp"
#include "runtime/src/models/tarnwick_error.hpp"

namespace pal::device_information {

// The computer information query's CsName, OsName and CsModel, the model overridden by the
// hardware-model setting when it holds more than blanks.
std::expected<SystemInfo, tarnwick::TarnwickError> get_system_info(const Platform& platform);

// Never fails: a fact that cannot be read leaves its field absent.
tarnwick::SystemInformation::Response get_system_information(const Platform& platform);

std::expected<DeviceContext, tarnwick::TarnwickError> get_device_context(const Platform& platform);

// Takes at least 200 ms (two processor samples). A battery that cannot be refreshed leaves the
// battery level absent.
std::expected<tarnwick::SystemActivity::Response, std::string> collect_system_activity(const Platform& platform);

tarnwick::AppActivity get_app_activity(const Platform& platform);

}  // namespace pal::device_information
