/*
 * Maps a ProvisionedDevice onto four separate vault secrets and back. Reading fetches the four
 * keys through a SecretAccess, then checks that all are present, then parses the two UUIDs;
 * writing turns the UUIDs into text and stores the keys one by one. The AppHandle overloads only
 * bind the program's vault, and the front-end command turns a successful read into JSON text.
 */
#include "desktop/shell/src/utils/provisioned_device/stored_provisioned_device.hpp"

#include <array>
#include <optional>

#include "desktop/shell/src/utils/secret_store/secret_store.hpp"

namespace tarnwick_desktop {

std::expected<ProvisionedDevice, std::string> get_provisioned_device(const secret_store::SecretAccess& secrets) {
  constexpr std::array<std::string_view, 4> keys = {kCustomerNameSecret, kCustomerUidSecret, kDeviceUidSecret,
                                                    kSensorGatewayUrlSecret};
  std::array<std::optional<std::string>, 4> values;
  // A vault failure ends the loop at once, so later keys are not requested; an absent value is
  // only recorded here and judged after all four reads.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto value = secrets.get(keys[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    values[i] = std::move(*value);
  }
  // Absence is checked only after every read succeeded, so a vault failure takes precedence over
  // kDeviceNotStored.
  for (const auto& value : values)
    if (!value) return std::unexpected(std::string(kDeviceNotStored));
  // Both parsed before either is looked at.
  auto customer_uid = tarnwick::Uuid::parse(*values[1]);
  auto uid = tarnwick::Uuid::parse(*values[2]);
  // Indices 1 and 2 follow the keys array (customer UID, device UID); either failing gives the
  // same message.
  if (!customer_uid || !uid) return std::unexpected(std::string(kDeviceUuidUnreadable));
  // Aggregate order is the struct's declaration order: name, customer UID, UID, gateway URL.
  return ProvisionedDevice{std::move(*values[0]), *customer_uid, *uid, std::move(*values[3])};
}

std::expected<ProvisionedDevice, std::string> get_provisioned_device(const AppHandle& app) {
  return get_provisioned_device(secret_store::secret_access(app));
}

std::expected<void, std::string> store_provisioned_device(const ProvisionedDevice& device,
                                                          const secret_store::SecretAccess& secrets) {
  const std::array<std::pair<std::string_view, std::string>, 4> writes = {{
      {kCustomerNameSecret, device.customer_name},
      {kCustomerUidSecret, device.customer_uid.to_string()},
      {kDeviceUidSecret, device.uid.to_string()},
      {kSensorGatewayUrlSecret, device.sensor_gateway_url},
  }};
  // Writes run in array order and stop at the first failure, which is returned as is; earlier
  // writes are not undone.
  for (const auto& [key, value] : writes)
    if (auto stored = secrets.store(key, value); !stored) return stored;
  return {};
}

std::expected<void, std::string> store_provisioned_device(const ProvisionedDevice& device, const AppHandle& app) {
  return store_provisioned_device(device, secret_store::secret_access(app));
}

namespace commands {

std::expected<std::string, std::string> get_provisioned_device(const AppHandle& app) {
  auto device = tarnwick_desktop::get_provisioned_device(app);
  // The rejection's text is passed on unchanged.
  if (!device) return std::unexpected(std::move(device.error()));
  return device->to_json();
}

}  // namespace commands

}  // namespace tarnwick_desktop
