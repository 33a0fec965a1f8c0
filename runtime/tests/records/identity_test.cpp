/*
 * Tests how the agent's identity is found. get_zeruz_id takes an override from an environment
 * variable, or else the machine GUID upper-cased, both read through injected IdentitySources
 * callables. generate_device_uid hashes that id into a version 3 UUID, and a Python reference
 * checks the hash over many inputs. One test reads the real environment and machine instead of
 * injected sources, and the last checks the debug log upload type texts.
 */
#include "runtime/src/utils/identity/zeruz_identity.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "runtime/src/models/debug_log_upload_type.hpp"
#include "runtime/tests/records/python_reference.hpp"

namespace tarnwick::utils::os {
namespace {

// Wraps a fixed override and a fixed GUID result into IdentitySources. Every call of either
// callable returns the same captured value.
IdentitySources sources(std::optional<std::string> env, std::expected<std::string, std::string> guid) {
  return {[env] { return env; }, [guid] { return guid; }};
}

TEST(ZeruzId, OverrideIsTakenExactlyAndOnlyTheMachineGuidIsUpperCased) {
  const std::string guid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  struct Case {
    std::optional<std::string> env;
    std::string expected;
  } cases[] = {
      {std::nullopt, "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"},
      {std::string(""), ""},  // set but empty is still an override
      {std::string(" host-id "), " host-id "},
      {std::string("lower-case-id"), "lower-case-id"},
      {std::string("\xff\xfe not utf-8"), "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"},  // counts as not set
  };
  for (const auto& c : cases) {
    auto id = get_zeruz_id(sources(c.env, guid));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, c.expected);
  }
}

TEST(ZeruzId, MachineGuidFailureIsAMachineUidErrorAndNothingIsCached) {
  // Counts GUID reads. The first read fails and the second succeeds, so a good second result shows
  // the failure was not kept.
  int calls = 0;
  IdentitySources s{[] { return std::nullopt; },
                    [&calls]() -> std::expected<std::string, std::string> {
                      ++calls;
                      if (calls == 1) return std::unexpected("no machine id");
                      return "abc";
                    }};
  auto first = get_zeruz_id(s);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), TarnwickError::Kind::MachineUidError);
  EXPECT_EQ(first.error().message(), "Error while getting machine UID: no machine id");
  EXPECT_EQ(get_zeruz_id(s).value(), "ABC");
  auto uid = generate_device_uid(sources(std::nullopt, std::unexpected("gone")));
  ASSERT_FALSE(uid.has_value());
  EXPECT_EQ(uid.error().message(), "Error while getting machine UID: gone");
}

TEST(ZeruzId, EnvironmentVariableIsReadOnEveryCall) {
  ::setenv("QEV_ZERUZ_ID", "from-env", 1);
  EXPECT_EQ(get_zeruz_id().value(), "from-env");
  ::setenv("QEV_ZERUZ_ID", "", 1);
  EXPECT_EQ(get_zeruz_id().value(), "");
  ::unsetenv("QEV_ZERUZ_ID");
  // With the variable unset the real machine source decides. The result is either a 36-character
  // GUID with no lower-case hex letters, or a MachineUidError on hosts that have none.
  auto id = get_zeruz_id();
  if (id) {
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ(id->find_first_of("abcdef"), std::string::npos);
  } else {
    EXPECT_EQ(id.error().kind(), TarnwickError::Kind::MachineUidError);
  }
}

// A machine-id file must hold exactly 32 hex digits, a trailing line feed allowed, which are
// grouped 8-4-4-4-12 like a GUID. 31 digits, a non-hex character, an empty file or a missing file
// all give no value.
TEST(ZeruzId, MachineIdFileIsGroupedLikeAGuid) {
  const std::string path = ::testing::TempDir() + "/machine-id";
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef\n", "01234567-89ab-cdef-0123-456789abcdef"},
      {"0123456789abcdef0123456789abcde\n", std::nullopt},
      {"0123456789abcdef0123456789abcdeg\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.content;
    auto guid = read_machine_id_file(path);
    EXPECT_EQ(guid.has_value(), c.expected.has_value()) << c.content;
    if (guid && c.expected) {
      EXPECT_EQ(*guid, *c.expected);
    }
  }
  EXPECT_FALSE(read_machine_id_file(path + ".missing").has_value());
}

TEST(DeviceUid, MatchesPythonsMd5UuidWithoutNamespaceOrCaseChange) {
  std::vector<std::string> ids = {"", "abc", "ABC", " padded ", "été", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"};
  // Lengths around the 64-byte blocks and the room the length field needs in the last one.
  for (std::size_t n : {55, 56, 63, 64, 65, 119, 120, 200}) ids.push_back(std::string(n, static_cast<char>('a' + n % 26)));
  std::ostringstream script;
  script << "import hashlib, uuid\n";
  for (const auto& id : ids) {
    script << "print(uuid.UUID(bytes=hashlib.md5(bytes.fromhex('";
    // Each byte is passed as two hex digits, so non-ASCII ids such as "été" reach Python as the
    // same bytes with no quoting to get right.
    for (unsigned char c : id) script << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    script << "')).digest(), version=3))\n";
  }
  const std::string expected = testing_support::run_python(script.str());
  std::string actual;
  for (const auto& id : ids) {
    // Results are joined with line feeds and no final one, matching run_python, which strips the
    // trailing line feed.
    if (!actual.empty()) actual += "\n";
    actual += generate_device_uid(sources(id, "unused")).value().to_string();
  }
  EXPECT_EQ(actual, expected);
  // The machine GUID path derives from the upper-cased GUID, not the stored spelling.
  EXPECT_EQ(generate_device_uid(sources(std::nullopt, "1b4e28ba-2fa1-11d2-883f-0016d3cca427")).value(),
            device_uid_from_id("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"));
}

TEST(DebugLogUploadType, WritesItsTexts) {
  using models::DebugLogUploadType;
  EXPECT_EQ(models::to_text(DebugLogUploadType::Manual), "manual");
  EXPECT_EQ(models::to_text(DebugLogUploadType::Startup), "startup");
  EXPECT_EQ(models::to_text(DebugLogUploadType::FirstTestCycleCompleted), "first_test_cycle_completed");
  EXPECT_EQ(models::to_text(DebugLogUploadType::Periodic), "periodic");
}

}  // namespace
}  // namespace tarnwick::utils::os
