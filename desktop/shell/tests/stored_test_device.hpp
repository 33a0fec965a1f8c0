// A provisioned device as the vault holds it, for the tray's tests.
#pragma once

#include <string>
#include <string_view>

#include "desktop/shell/tests/fake_vault.hpp"

namespace tarnwick_desktop::testing_support {

inline constexpr std::string_view kTestDeviceUid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

inline void store_test_device(FakeVault& vault) {
  vault.secrets = {{"customer_name", "Acme"},
                   {"customer_uid", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                   {"device_uid", std::string(kTestDeviceUid)},
                   {"sensor_gateway_url", "https://gateway.example.test"}};
}

}  // namespace tarnwick_desktop::testing_support
