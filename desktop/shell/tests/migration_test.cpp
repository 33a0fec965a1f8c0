// Moving the old plain state files into the vault.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

#include "desktop/shell/src/utils/migrations/program_state_to_stronghold.hpp"
#include "desktop/shell/tests/captured_log.hpp"
#include "desktop/shell/tests/fake_vault.hpp"

namespace tarnwick_desktop {
namespace {

namespace fs = std::filesystem;
namespace migration = utils::migrations::program_state_to_stronghold;
using testing_support::FakeVault;

constexpr const char* kMigrationLogTarget = "tarnwick_desktop::utils::migrations::program_state_to_stronghold";
constexpr const char* kPem = "-----BEGIN PRIVATE KEY-----\r\nMIIBVQIBADANBgkq\n-----END PRIVATE KEY-----\n";
constexpr const char* kStateJson =
    R"({"customer_name": "Acme", "customer_uid": "67E55044-10B1-426F-9247-BB680E5FE0C8",)"
    R"( "uid": "a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8", "sensor_gateway_url": "https://gw.example", "extra": [1]})";
constexpr const char* kStateDir = "<a folder>";

std::map<std::string, std::string> migrated_device() {
  return {{"customer_name", "Acme"},
          {"customer_uid", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
          {"device_uid", "a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8"},
          {"sensor_gateway_url", "https://gw.example"}};
}

std::map<std::string, std::string> newer_device() {
  return {{"customer_name", "Newer"},
          {"customer_uid", "11111111-2222-3333-4444-555555555555"},
          {"device_uid", "66666666-7777-8888-9999-000000000000"},
          {"sensor_gateway_url", "https://new.example"}};
}

std::map<std::string, std::string> migration_with(std::map<std::string, std::string> a, const std::map<std::string, std::string>& b) {
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

struct MigrationCase {
  const char* name = "";
  std::optional<std::string> pem{};    // content of DATA.pem
  std::optional<std::string> state{};  // content of program_state.json, or kStateDir
  std::map<std::string, std::string> vault_before{};
  bool vault_down = false;          // every read and write fails
  std::set<std::string> failing_writes{};
  bool data_dir_unknown = false;
  std::string error{};               // empty: the run succeeds
  bool pem_left = false;
  bool state_left = false;
  std::map<std::string, std::string> vault_after{};
  std::vector<std::string> log_lines{};  // the events' "LEVEL message", when given
};

class MigrationFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/w30-migration-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const char* name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  fs::path dir_;
};

TEST_F(MigrationFolder, Outcomes) {
  const std::string not_utf8 = "-----BEGIN\xff\xfe-----\n";
  const MigrationCase cases[] = {
      {.name = "neither file", .log_lines = {"TRACE Trying to open state file at \"" + (dir_ / "program_state.json").string() + "\"",
                                             "INFO No existing program state found on filesystem."}},
      {.name = "key file moved", .pem = kPem, .vault_after = {{"private_key", kPem}}, .log_lines = {}},
      {.name = "key already stored: file removed, secret kept", .pem = kPem, .vault_before = {{"private_key", "old"}},
       .vault_after = {{"private_key", "old"}}},
      {.name = "key file not UTF-8", .pem = not_utf8, .pem_left = true},
      {.name = "state moved", .state = kStateJson, .vault_after = migrated_device(),
       .log_lines = {"TRACE Trying to open state file at \"" + (dir_ / "program_state.json").string() + "\"",
                     "TRACE Using program state file: File { fd: ", "TRACE Using program state file ProvisionedDevice { ",
                     "INFO Using program state for device with UID: a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8"}},
      {.name = "both moved", .pem = kPem, .state = kStateJson, .vault_after = migration_with(migrated_device(), {{"private_key", kPem}})},
      {.name = "state without uid", .state = R"({"customer_name": "A", "customer_uid": "67e55044-10b1-426f-9247-bb680e5fe0c8", "sensor_gateway_url": ""})",
       .log_lines = {"TRACE Trying", "TRACE Using program state file: ",
                     "WARN Error while interpreting the contents of the program state file, removing it: missing field `uid`"}},
      {.name = "state followed by characters", .state = "{} x",
       .log_lines = {"TRACE Trying", "TRACE Using program state file: ",
                     "WARN Error while interpreting the contents of the program state file, removing it: "}},
      {.name = "state is a folder", .state = kStateDir, .state_left = true,
       .log_lines = {"TRACE Trying", "ERROR Unhandled error while reading program state from file system"}},
      {.name = "complete device already stored: kept, file removed", .state = kStateJson, .vault_before = newer_device(),
       .vault_after = newer_device()},
      {.name = "incomplete device stored: written over", .state = kStateJson,
       .vault_before = {{"customer_uid", "11111111-2222-3333-4444-555555555555"}}, .vault_after = migrated_device()},
      {.name = "vault unreachable", .pem = kPem, .state = kStateJson, .vault_down = true, .error = "Vornhelm is not installed",
       .pem_left = true, .state_left = true},
      {.name = "storing the key fails", .pem = kPem, .state = kStateJson, .failing_writes = {"private_key"},
       .error = "Vornhelm is not installed", .pem_left = true, .state_left = true},
      {.name = "storing the device fails part-way", .state = kStateJson, .failing_writes = {"device_uid"},
       .error = "Vornhelm is not installed", .state_left = true,
       .vault_after = {{"customer_name", "Acme"}, {"customer_uid", "67e55044-10b1-426f-9247-bb680e5fe0c8"}}},
      {.name = "data folder unknown", .pem = kPem, .state = kStateJson, .data_dir_unknown = true, .pem_left = true,
       .state_left = true, .log_lines = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.pem) write("DATA.pem", *c.pem);
    if (c.state == std::optional<std::string>(kStateDir)) fs::create_directories(dir_ / "program_state.json");
    else if (c.state) write("program_state.json", *c.state);
    FakeVault vault;
    vault.secrets = c.vault_before;
    vault.failing_writes = c.failing_writes;
    if (c.vault_down) {
      for (const char* k : {"private_key", "customer_name", "customer_uid", "device_uid", "sensor_gateway_url"}) {
        vault.failing_reads.insert(k);
        vault.failing_writes.insert(k);
      }
    }
    testing_support::CapturedLog log(kMigrationLogTarget);
    const fs::path dir = dir_;
    auto result = migration::migrate(vault.access(), [&]() -> std::expected<fs::path, std::string> {
      if (c.data_dir_unknown) return std::unexpected(std::string("no data folder"));
      return dir;
    });
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(fs::exists(dir_ / "DATA.pem"), c.pem_left);
    EXPECT_EQ(fs::exists(dir_ / "program_state.json"), c.state_left);
    EXPECT_EQ(vault.secrets, c.vault_after);
    const auto lines = log.lines();
    if (!c.log_lines.empty()) {
      ASSERT_EQ(lines.size(), c.log_lines.size()) << ::testing::PrintToString(lines);
      for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.log_lines[i])) << lines[i];
    }
    for (const auto& e : log.events()) {
      // The key's text is never logged.
      EXPECT_EQ(e.message.find("MIIBVQ"), std::string::npos);
      if (e.message == "Unhandled error while reading program state from file system") {
        ASSERT_NE(e.field("error_kind"), nullptr);
        EXPECT_EQ(*e.field("error_kind"), "is a directory");
        EXPECT_NE(e.field("error"), nullptr);
      }
    }
  }
}

TEST_F(MigrationFolder, NeitherFileOnlyReadsTheKeyAndAGoneFileLogsItsFailedDeletion) {
  FakeVault vault;
  auto here = [this]() -> std::expected<fs::path, std::string> { return dir_; };
  ASSERT_TRUE(migration::migrate(vault.access(), here).has_value());
  EXPECT_EQ(vault.log, std::vector<std::string>{"get private_key"});

  // An invalid state file whose deletion fails (the folder is not writable) is still a success.
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes from a read-only folder";
  write("program_state.json", "not json");
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  testing_support::CapturedLog log(kMigrationLogTarget);
  EXPECT_TRUE(migration::migrate(vault.access(), here).has_value());
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(dir_ / "program_state.json"));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back(), "ERROR Failed to delete program state file");
}

}  // namespace
}  // namespace tarnwick_desktop
