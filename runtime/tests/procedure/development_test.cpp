/*
 * Tests local development overrides. With a development folder, a procedure's script is read from
 * build/<id>.js and the manifest from manifests/tovu.json; with no folder, nothing is read. Each
 * function returns an error only for a refused name. A script or manifest that cannot be found or
 * read succeeds with nothing, so the caller falls back. DevFolder builds a temporary tree for each
 * test and removes it when the test ends.
 */
#include "runtime/src/procedure/development.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure {
namespace {

namespace fs = std::filesystem;

struct DevFolder {
  // The process id and the test name keep parallel runs and separate tests from sharing a folder.
  fs::path root = fs::temp_directory_path() / ("tarnwick_dev_" + std::to_string(::getpid()) + "_" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  DevFolder() {
    fs::create_directories(root / "build");
    fs::create_directories(root / "manifests");
  }
  // remove_all deletes the whole tree even if a check failed partway through.
  ~DevFolder() { fs::remove_all(root); }
  void write(const fs::path& rel, const std::string& text) { std::ofstream(root / rel, std::ios::binary) << text; }
  // Given as an optional because the functions under test take an optional folder, where none
  // means development mode is off.
  std::optional<std::string> folder() const { return root.string(); }
};

TEST(Development, LocalScriptByIdOrNothing) {
  DevFolder dev;
  dev.write("build/https_get.js", "run()");
  // Content that is not valid UTF-8, so it cannot be read as a script.
  dev.write("build/bad.js", "\xff\xfe");
  log::Capture capture;
  // With no folder the call succeeds with no script.
  EXPECT_EQ(local_procedure_script(std::nullopt, "https_get").value(), std::optional<std::string>());
  EXPECT_EQ(local_procedure_script(dev.folder(), "https_get").value(), std::optional<std::string>("run()"));
  // A replacement logs one line that names the procedure and the full path.
  EXPECT_EQ(capture
                .with_message("Replacing \"https_get\" with local script at " + (dev.root / "build/https_get.js").string())
                .size(),
            1u);
  EXPECT_EQ(local_procedure_script(dev.folder(), "gateway").value(), std::optional<std::string>());
  // The missing file and the unreadable one each give no script and log one Trace line, so two are
  // counted.
  EXPECT_EQ(local_procedure_script(dev.folder(), "bad").value(), std::optional<std::string>());
  const auto misses = capture.events();
  int traces = 0;
  for (const auto& e : misses)
    if (e.level == log::Level::Trace && e.message.starts_with("Could not read local procedure script from ")) ++traces;
  EXPECT_EQ(traces, 2);
  // A folder that leads nowhere also gives no script, not an error.
  EXPECT_EQ(local_procedure_script(std::string("\xff"), "https_get").value(), std::optional<std::string>());
}

TEST(Development, NamesThatLeaveTheFolderAreRefused) {
  DevFolder dev;
  dev.write("secret.js", "x");
  // Parent steps, separators of either kind, absolute paths and drive prefixes are refused as
  // InvalidArgumentError. The manifest lookup refuses the same names.
  for (std::string name : {"../secret", "a/b", "a\\b", "/etc/passwd", "C:evil", ".."}) {
    auto script = local_procedure_script(dev.folder(), name);
    ASSERT_FALSE(script) << name;
    EXPECT_EQ(script.error().kind(), TarnwickError::Kind::InvalidArgumentError);
    EXPECT_FALSE(local_procedure_manifest(dev.folder(), name)) << name;
  }
  // Without development mode nothing is looked at, so nothing is refused.
  EXPECT_TRUE(local_procedure_script(std::nullopt, "../secret"));
}

TEST(Development, ManifestInEitherForm) {
  DevFolder dev;
  // Either key, "name" or "procedure", gives the same list; extra keys and surrounding spaces are
  // ignored.
  const std::vector<ProcedureVersion> expected = {{"gateway", "1.2"}, {"dns_resolve", "3"}};
  struct Case {
    std::string text;
    std::optional<std::vector<ProcedureVersion>> result;
  };
  const std::vector<Case> cases = {
      {R"( [{"name":"gateway","version":"1.2"},{"name":"dns_resolve","version":"3","x":1}] )", expected},
      {R"([{"procedure":"gateway","version":"1.2"},{"procedure":"dns_resolve","version":"3"}])", expected},
      {"[]", std::vector<ProcedureVersion>{}},
      {R"({"name":"gateway","version":"1"})", std::nullopt},
      {R"([{"procedure":"gateway"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    dev.write("manifests/tovu.json", c.text);
    log::Capture capture;
    // The outer result succeeds even when parsing fails; a failure shows as no manifest plus a
    // Warn line that names the path.
    auto m = local_procedure_manifest(dev.folder());
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, c.result) << c.text;
    const std::string path = (dev.root / "manifests/tovu.json").string();
    if (c.result) {
      EXPECT_EQ(capture.with_message("Using local procedure manifest data from " + path).size(), 1u);
    } else {
      const auto events = capture.events();
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().level, log::Level::Warn);
      EXPECT_TRUE(events.back().message.starts_with("Could not parse local procedure manifest from " + path + ": "));
    }
  }
  // The second form's error is the one shown.
  dev.write("manifests/tovu.json", R"([{"procedure":"gateway"}])");
  log::Capture capture;
  local_procedure_manifest(dev.folder());
  // When both forms fail, the text shown is the procedure form's own error.
  EXPECT_NE(capture.events().back().message.find("missing field `version`"), std::string::npos)
      << capture.events().back().message;
  fs::remove(dev.root / "manifests/tovu.json");
  // A missing manifest file gives no manifest and no error.
  EXPECT_EQ(*local_procedure_manifest(dev.folder()), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::procedure
