// The desktop program's first start-up system: the logging start with the settings of the
// environment, whose error reports carry the stored provisioned device's identifiers when one is
// stored.
#pragma once

#include <expected>
#include <string>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/utils/logging/logging_system.hpp"
#include "desktop/shell/src/utils/secret_store/secret_access.hpp"

namespace tarnwick_desktop::logging::logging_system {

// Reads the stored device through `secrets` each time it is called.
error_reporting::StoredDeviceReader stored_device_reader(secret_store::SecretAccess secrets);

// What the program's `LoggingSystem::start` calls, once, on the set-up thread, before any other
// system: fails when the log folder is unknown, the device UID cannot be derived, or logging has
// already started.
std::expected<void, std::string> start_logging_system(AppHandle app);

}  // namespace tarnwick_desktop::logging::logging_system
