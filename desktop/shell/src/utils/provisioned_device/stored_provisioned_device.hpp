// The provisioned device in the secret vault: four text secrets, no combined document. Read by the
// runtime launcher, the front end and the tray; written after provisioning and by the migration of
// older state. Nothing here logs or locks: each secret is one request to the privileged service, and
// concurrent callers see whatever the vault holds at each single read.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/utils/migrations/provisioned_device.hpp"
#include "desktop/shell/src/utils/secret_store/secret_access.hpp"

namespace tarnwick_desktop {

inline constexpr std::string_view kCustomerNameSecret = "customer_name";
inline constexpr std::string_view kCustomerUidSecret = "customer_uid";
inline constexpr std::string_view kDeviceUidSecret = "device_uid";
inline constexpr std::string_view kSensorGatewayUrlSecret = "sensor_gateway_url";

inline constexpr std::string_view kDeviceNotStored = "Could not get provisioned device from secrets";
inline constexpr std::string_view kDeviceUuidUnreadable = "Could not parse Uuid from secrets";

// The stored device, or the failure's text: the vault's own (the first read that failed; later keys
// are not read), kDeviceNotStored when any of the four is absent, kDeviceUuidUnreadable when a
// stored UUID does not parse.
std::expected<ProvisionedDevice, std::string> get_provisioned_device(const secret_store::SecretAccess& secrets);
std::expected<ProvisionedDevice, std::string> get_provisioned_device(const AppHandle& app);

// Writes the four secrets in order, the UUIDs in their hyphenated lower-case form; stops at the
// first write that fails and returns its failure (the ones before it stay written).
std::expected<void, std::string> store_provisioned_device(const ProvisionedDevice& device,
                                                          const secret_store::SecretAccess& secrets);
std::expected<void, std::string> store_provisioned_device(const ProvisionedDevice& device, const AppHandle& app);

namespace commands {

// The front end's `get_provisioned_device`: the device as compact JSON ("customer_name",
// "customer_uid", "uid", "sensor_gateway_url"), or the rejection's text, unchanged.
std::expected<std::string, std::string> get_provisioned_device(const AppHandle& app);

}  // namespace commands

}  // namespace tarnwick_desktop
