// The provisioned device as four secrets: reading, writing and the front end's command.
#include <gtest/gtest.h>

#include "desktop/shell/src/utils/provisioned_device/stored_provisioned_device.hpp"
#include "desktop/shell/src/utils/secret_store/secret_store.hpp"
#include "desktop/shell/tests/fake_vault.hpp"
#include "desktop/shell/tests/vornhelm_peer.hpp"

namespace tarnwick_desktop {
namespace {

using testing_support::FakeVault;

// Canonical forms, lowercase and hyphenated, that to_string must give back whatever form the
// secret held.
constexpr const char* kStoredCustomer = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kStoredDevice = "a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8";

// The four secrets of a complete device, under the keys the reader and the writer use.
std::map<std::string, std::string> full_device_secrets() {
  return {{"customer_name", "Acme"},
          {"customer_uid", kStoredCustomer},
          {"device_uid", kStoredDevice},
          {"sensor_gateway_url", "https://gw.example"}};
}

// get_provisioned_device reads the four keys in a fixed order; each case's reads count shows where
// it stops.
TEST(StoredProvisionedDevice, ReadOutcomes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;  // "" as value removes the key
    std::set<std::string> failing_reads;
    std::string expected_error;                  // empty: read succeeds
    std::size_t reads;
  };
  // Braced upper-case, urn and bare-hex UUIDs all parse and print in canonical form. A missing
  // name or an unparsable UUID is reported only after all four reads. A failing read ends the walk
  // at that key with its error: one read when the first key fails, three when the third does.
  const Case cases[] = {
      {"complete", {}, {}, "", 4},
      {"upper-case device uid in braces", {{"device_uid", "{A1A2A3A4-B1B2-C1C2-D1D2-D3D4D5D6D7D8}"}}, {}, "", 4},
      {"urn and bare forms", {{"device_uid", "urn:uuid:a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8"},
                              {"customer_uid", "67E5504410B1426F9247BB680E5FE0C8"}}, {}, "", 4},
      {"only the name missing", {{"customer_name", ""}}, {}, "Could not get provisioned device from secrets", 4},
      {"bad customer uid", {{"customer_uid", "not-a-uuid"}}, {}, "Could not parse Uuid from secrets", 4},
      {"bad device uid", {{"device_uid", "a1a2a3a4-b1b2"}}, {}, "Could not parse Uuid from secrets", 4},
      {"service unreachable", {}, {"customer_name"}, "Vornhelm is not installed", 1},
      {"third read fails", {}, {"device_uid"}, "Vornhelm is not installed", 3},
  };
  for (const auto& c : cases) {
    FakeVault vault;
    vault.secrets = full_device_secrets();
    // An empty value in changes removes the key rather than storing "".
    for (const auto& [key, value] : c.changes) {
      if (value.empty()) vault.secrets.erase(key); else vault.secrets[key] = value;
    }
    vault.failing_reads = c.failing_reads;
    auto device = get_provisioned_device(vault.access());
    // The fake logs one line per vault call, so its size counts the reads made.
    EXPECT_EQ(vault.log.size(), c.reads) << c.name;
    if (c.expected_error.empty()) {
      ASSERT_TRUE(device.has_value()) << c.name << ": " << device.error();
      EXPECT_EQ(device->customer_name, "Acme");
      EXPECT_EQ(device->customer_uid.to_string(), kStoredCustomer) << c.name;
      EXPECT_EQ(device->uid.to_string(), kStoredDevice) << c.name;
      EXPECT_EQ(device->sensor_gateway_url, "https://gw.example");
    } else {
      ASSERT_FALSE(device.has_value()) << c.name;
      EXPECT_EQ(device.error(), c.expected_error) << c.name;
    }
  }

  // A fresh vault: four reads, each absent.
  FakeVault fresh;
  // Absent keys do not stop the walk: all four are read before the generic error is returned.
  EXPECT_EQ(get_provisioned_device(fresh.access()).error(), "Could not get provisioned device from secrets");
  EXPECT_EQ(fresh.log, (std::vector<std::string>{"get customer_name", "get customer_uid", "get device_uid",
                                                 "get sensor_gateway_url"}));
}

TEST(StoredProvisionedDevice, WritesInOrderInCanonicalFormAndStopsAtTheFirstFailure) {
  FakeVault vault;
  vault.secrets = full_device_secrets();
  // Stored braced and upper-case, so the write below shows the canonical form going back and the
  // secrets ending equal to the originals.
  vault.secrets["device_uid"] = "{A1A2A3A4-B1B2-C1C2-D1D2-D3D4D5D6D7D8}";
  auto read = get_provisioned_device(vault.access());
  ASSERT_TRUE(read.has_value());
  // Cleared so that the log holds only the writes.
  vault.log.clear();
  ASSERT_TRUE(store_provisioned_device(*read, vault.access()).has_value());
  EXPECT_EQ(vault.log, (std::vector<std::string>{"store customer_name", "store customer_uid", "store device_uid",
                                                 "store sensor_gateway_url"}));
  EXPECT_EQ(vault.secrets, full_device_secrets());

  FakeVault partial;
  // The third write fails. Three calls were made and the first two keys remain, since nothing
  // already written is undone.
  partial.failing_writes = {"device_uid"};
  auto stored = store_provisioned_device(*read, partial.access());
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), "Vornhelm is not installed");
  EXPECT_EQ(partial.log.size(), 3u);
  EXPECT_EQ(partial.secrets.size(), 2u);
  // An incomplete set reads back as no device.
  partial.failing_writes.clear();
  EXPECT_EQ(get_provisioned_device(partial.access()).error(), "Could not get provisioned device from secrets");
}

TEST(StoredProvisionedDevice, CommandOverTheServiceAnswersJsonOrRejects) {
  testing_support::VornhelmPeer peer;
  ASSERT_TRUE(peer.running());
  // The emit function always reports success; the settings point the app at the peer's service.
  const AppHandle app([](std::string_view, std::string_view) { return true; }, peer.settings());

  // Before anything is stored, the command gives the same error as the direct read.
  EXPECT_EQ(commands::get_provisioned_device(app).error(), "Could not get provisioned device from secrets");

  const ProvisionedDevice device{"Acme \"Labs\"", tarnwick::Uuid::parse(kStoredCustomer).value(),
                                 tarnwick::Uuid::parse(kStoredDevice).value(), "https://gw.example"};
  ASSERT_TRUE(store_provisioned_device(device, app).has_value());
  // The device's UUID is kept under "device_uid"; the answer lists it third as "uid".
  EXPECT_EQ(secret_store::get_secret("device_uid", app).value(), kStoredDevice);
  // The name's quotes are escaped in the JSON. Keys come in the order customer_name, customer_uid,
  // uid, sensor_gateway_url.
  EXPECT_EQ(commands::get_provisioned_device(app).value(),
            std::string(R"({"customer_name":"Acme \"Labs\"","customer_uid":")") + kStoredCustomer +
                R"(","uid":")" + kStoredDevice + R"(","sensor_gateway_url":"https://gw.example"})");

  peer.stop();
  // Once the peer stops, the command fails with the pipe error instead of the missing-device
  // error.
  EXPECT_TRUE(commands::get_provisioned_device(app).error().starts_with("Unexpected error: Failed to open vornhelm pipe"));
}

}  // namespace
}  // namespace tarnwick_desktop
