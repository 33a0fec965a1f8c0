// The desktop's secret access over a real privileged service.
#include <gtest/gtest.h>

#include "desktop/shell/src/utils/secret_store/secret_store.hpp"
#include "desktop/shell/tests/vornhelm_peer.hpp"

namespace tarnwick_desktop {
namespace {

AppHandle secret_store_test_app(const ShellSettings& settings) {
  return AppHandle([](std::string_view, std::string_view) { return true; }, settings);
}

TEST(SecretStore, ReadsWritesAndReplacesThroughTheService) {
  testing_support::VornhelmPeer peer;
  ASSERT_TRUE(peer.running());
  const AppHandle app = secret_store_test_app(peer.settings());
  EXPECT_EQ(secret_store::vault_path(app), peer.vault_dir().string());

  // A key never written is nothing, not an error and not an empty text.
  auto absent = secret_store::get_secret("never_written", app);
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_EQ(*absent, std::nullopt);

  ASSERT_TRUE(secret_store::store_secret("customer_name", "Acme \"Labs\"\n", app).has_value());
  ASSERT_TRUE(secret_store::store_secret("empty", "", app).has_value());
  EXPECT_EQ(secret_store::get_secret("customer_name", app).value(), "Acme \"Labs\"\n");
  EXPECT_EQ(secret_store::get_secret("empty", app).value(), "");

  // The bound access reaches the same vault, and a write replaces.
  auto access = secret_store::secret_access(app);
  ASSERT_TRUE(access.store("customer_name", "Other").has_value());
  EXPECT_EQ(access.get("customer_name").value(), "Other");
}

TEST(SecretStore, ServiceNotRunningFailsBothWaysWithTheClientsText) {
  testing_support::VornhelmPeer peer;
  peer.stop();
  const AppHandle app = secret_store_test_app(peer.settings());
  auto read = secret_store::get_secret("customer_name", app);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().starts_with("Unexpected error: Failed to open vornhelm pipe")) << read.error();
  auto write = secret_store::store_secret("customer_name", "x", app);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(), read.error());
}

TEST(SecretStore, VaultPathJoinsTheBaseAndTheIdentifier) {
  struct Case {
    const char* base;
    const char* expected;
  };
  const Case cases[] = {
      {"/var/lib", "/var/lib/com.zelvo.ostrelnet.qev.zeruz.desktop"},
      {"/var/lib//", "/var/lib/com.zelvo.ostrelnet.qev.zeruz.desktop"},
      {"/", "/com.zelvo.ostrelnet.qev.zeruz.desktop"},
  };
  for (const auto& c : cases) {
    ShellSettings settings;
    settings.program_data_dir = c.base;
    EXPECT_EQ(secret_store::vault_path(secret_store_test_app(settings)), c.expected) << c.base;
  }
  // One more path component, never a replacement of the base.
  EXPECT_EQ(secret_store::vault_path("/var/lib", "/etc"), "/var/lib//etc");
  // The default base, when the environment names none.
  EXPECT_EQ(ShellSettings{}.program_data_dir, "/var/lib");
}

}  // namespace
}  // namespace tarnwick_desktop
