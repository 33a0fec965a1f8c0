/*
 * Tests for building zip archives of an encrypted log folder and for merging its hourly files into
 * one. Each test writes encrypted logs through `encode_entry` with a fixed key into a fresh
 * temporary folder. It then calls `zip_all_logs`, `zip_log_file`, `merge_log_files` or
 * `save_logs_to_file`. A Python script lists the resulting zip as JSON, and the entries' names,
 * methods, stamps and text are checked. `SetUp` fills `ArchiveSources` with the folder, the key, a
 * fixed context text and a manual clock, and every archive call reads those.
 */
#include "desktop/shell/src/utils/logging/log_archives.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>

#include "testing/command_output.hpp"

namespace tarnwick_desktop::logging::logging_system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using tarnwick::testing::command_output;

const encryption::Key kLogArchivesTestKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

struct Entry {
  std::string name;
  int method;
  std::vector<int> date_time;
  std::string data;
};

std::string from_hex(const std::string& h) {
  std::string out;
  // Turns pairs of hex digits into bytes; a trailing odd digit is ignored, and a non-hex pair
  // makes `std::stoi` throw.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

struct ArchiveTest : ::testing::Test {
  // The process id and test name keep each test's folder apart from other runs and tests; `SetUp`
  // still clears any leftover before use.
  fs::path root = fs::temp_directory_path() / ("logarch_" + std::to_string(getpid()) + "_" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path dir = root / "logs";
  // The odd 7 seconds shows the zip stamp's two-second rounding: 13:20:07 is read back as
  // 13:20:06.
  tarnwick::utils::ManualWallClock clock{sys_days{2024y / June / 11} + 13h + 20min + 7s};
  ArchiveSources sources;

  void SetUp() override {
    // `read_back` needs the interpreter, so a test without it is skipped rather than failed.
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    fs::remove_all(root);
    fs::create_directories(dir);
    sources.log_dir = dir;
    // The same key `write_log` encrypts with, so every written entry decrypts in the archive.
    sources.key_source = [] { return std::expected<encryption::Key, std::string>(kLogArchivesTestKey); };
    // Expected verbatim as the data of the final "context" entry.
    sources.debug_context = [] { return std::string("{\n  \"a\": 1\n}"); };
    sources.clock = &clock;
  }
  void TearDown() override { fs::remove_all(root); }

  void write_log(const std::string& name, const std::vector<std::string>& lines) {
    // Opened for appending, so a second call for one name adds entries after the first call's.
    // Within one call, each line's IV differs from the previous one in its last byte.
    std::ofstream out(dir / name, std::ios::binary | std::ios::app);
    encryption::Iv iv{};
    for (const auto& l : lines) {
      iv[15]++;
      out << encryption::encode_entry(kLogArchivesTestKey, iv, l);
    }
  }

  // Writes the bytes to a zip, has the script list it as a JSON array, and hex-decodes each
  // entry's data.
  std::vector<Entry> read_back(const std::string& bytes) {
    const fs::path zip = root / "out.zip";
    std::ofstream(zip, std::ios::binary) << bytes;
    const std::string json = command_output("/usr/bin/python3 " + std::string(TARNWICK_SOURCE_DIR) +
                                            "/desktop/shell/tests/zip_listing.py " + zip.string());
    std::vector<Entry> entries;
    for (const auto& e : nlohmann::json::parse(json)) {
      entries.push_back({e["name"], e["method"], e["date_time"].get<std::vector<int>>(), from_hex(e["data"])});
    }
    return entries;
  }

  std::vector<std::string> names(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }

  // The files in the order the folder lists them, as the archive must keep it.
  std::vector<std::string> listing() {
    std::vector<std::string> out;
    // Directories are listed too, so callers use this only where any sub-folder cannot affect the
    // comparison.
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(ArchiveTest, EveryFileDecryptedThenTheContextLast) {
  write_log("logs.2024-06-11-12", {"twelve\n"});
  write_log("logs.2024-06-11-13", {"thirteen a\n", "thirteen b\n"});
  auto archive = zip_all_logs(sources);
  ASSERT_TRUE(archive.has_value()) << archive.error();
  const auto entries = read_back(*archive);
  auto expected = listing();
  expected.push_back("context");
  // The archive keeps the folder's order, and the context comes after every file.
  ASSERT_EQ(names(entries), expected);
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, 12) << e.name;  // bzip2
    EXPECT_EQ(e.date_time, (std::vector<int>{2024, 6, 11, 13, 20, 6})) << e.name;  // DOS: even seconds
  }
  for (const auto& e : entries) {
    if (e.name == "logs.2024-06-11-12") {
      EXPECT_EQ(e.data, "twelve\n");
    }
    if (e.name == "logs.2024-06-11-13") {
      EXPECT_EQ(e.data, "thirteen a\nthirteen b\n");
    }
  }
  EXPECT_EQ(entries.back().data, "{\n  \"a\": 1\n}");
}

TEST_F(ArchiveTest, EmptyFolderGivesTheContextAlone) {
  auto archive = zip_all_logs(sources);
  ASSERT_TRUE(archive.has_value()) << archive.error();
  EXPECT_EQ(names(read_back(*archive)), std::vector<std::string>{"context"});
}

// A sub-folder is skipped and a damaged file is kept, marked, with what decrypted, instead of
// either failing the whole archive.
TEST_F(ArchiveTest, SkipsWhatIsNoFileAndMarksWhatDoesNotDecrypt) {
  write_log("logs.2024-06-11-13", {"good\n"});
  // This file gets one good entry now, and the block below appends a damaged one after it.
  write_log("logs.2024-06-11-12", {"before the damage\n"});
  {
    std::ofstream out(dir / "logs.2024-06-11-12", std::ios::binary | std::ios::app);
    out << std::string("\x05\0\0\0", 4) << "xxxxx";  // L = 5: too small to hold an IV
  }
  fs::create_directory(dir / "sub");
  auto archive = zip_all_logs(sources);
  ASSERT_TRUE(archive.has_value()) << archive.error();
  const auto entries = read_back(*archive);
  std::map<std::string, std::string> by_name;
  for (const auto& e : entries) by_name[e.name] = e.data;
  // Two log files and the context: the sub-folder adds no entry.
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(by_name.count("sub"), 0u);
  // The damaged file's name gains a suffix, and its data is the text decrypted before the damage.
  EXPECT_EQ(by_name["logs.2024-06-11-12.undecryptable"], "before the damage\n");
  EXPECT_EQ(by_name["logs.2024-06-11-13"], "good\n");
}

TEST_F(ArchiveTest, MergeThenArchiveOneFile) {
  write_log("logs.2024-06-11-12", {"a\n"});
  write_log("logs.2024-06-11-13", {"b\n"});
  // Not named like a log, so the merged text below leaves it out.
  std::ofstream(dir / "notes") << "not a log";
  // The merged file is written into the log folder itself, which is where `zip_log_file` finds it.
  ASSERT_TRUE(merge_log_files(sources, "periodic"));
  auto archive = zip_log_file(sources, "periodic");
  ASSERT_TRUE(archive.has_value()) << archive.error();
  const auto entries = read_back(*archive);
  ASSERT_EQ(names(entries), (std::vector<std::string>{"periodic", "context"}));
  // In listing order, whatever it is; only the "logs" files.
  std::string expected;
  for (const auto& name : listing()) {
    if (name == "logs.2024-06-11-12") expected += "a\n";
    if (name == "logs.2024-06-11-13") expected += "b\n";
  }
  EXPECT_EQ(entries[0].data, expected);

  // The merged file is an entry of every later archive of the folder, and merging again replaces it.
  ASSERT_TRUE(merge_log_files(sources, "periodic"));
  auto all = zip_all_logs(sources);
  ASSERT_TRUE(all.has_value());
  const auto all_entries = read_back(*all);
  const auto all_names = names(all_entries);
  EXPECT_NE(std::find(all_names.begin(), all_names.end(), "periodic"), all_names.end());
  for (const auto& e : all_entries) {
    if (e.name == "periodic") {
      // Still exactly the two log lines: the earlier merged file was not folded into the new one.
      EXPECT_EQ(e.data, expected);
    }
  }
}

TEST_F(ArchiveTest, RequestedNamesThatAreNoPlainNameAreRefused) {
  write_log("logs.2024-06-11-12", {"a\n"});
  // Path-like names are refused, along with the two plain names at the end of the list.
  for (std::string_view name : {"", ".", "..", "../other", "..\\other", "C:\\x", "C:", "/etc/passwd", "a/b",
                                "logs", "logs.merged"}) {
    EXPECT_FALSE(merge_log_files(sources, name).has_value()) << name;
    EXPECT_FALSE(zip_log_file(sources, name).has_value()) << name;
  }
  // The folder still holds only its one log, so no refused call created a file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // nothing written
  auto missing = zip_log_file(sources, "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

TEST_F(ArchiveTest, SavedArchiveHoldsTheFilesAsStored) {
  write_log("logs.2024-06-11-13", {"secret-free line\n"});
  std::ifstream in(dir / "logs.2024-06-11-13", std::ios::binary);
  const std::string stored{std::istreambuf_iterator<char>(in), {}};
  const fs::path dest = root / "qev_zeruz_logs.zip";
  // An existing file at the destination is replaced by the archive.
  std::ofstream(dest) << "an older file";
  ASSERT_TRUE(save_logs_to_file(sources, dest));
  std::ifstream saved(dest, std::ios::binary);
  const auto entries = read_back(std::string{std::istreambuf_iterator<char>(saved), {}});
  ASSERT_EQ(names(entries), (std::vector<std::string>{"logs.2024-06-11-13", "context"}));
  // The saved archive holds the encrypted bytes as stored, not decrypted text.
  EXPECT_EQ(entries[0].data, stored);
  EXPECT_EQ(*encryption::decrypt_entries(entries[0].data, kLogArchivesTestKey), "secret-free line\n");
  // No temporary part file is left beside the destination after a successful save.
  EXPECT_FALSE(fs::exists(root / "qev_zeruz_logs.zip.part"));

  // A destination whose parent folder is missing fails instead of creating it.
  EXPECT_FALSE(save_logs_to_file(sources, root / "missing" / "x.zip").has_value());
  ArchiveSources unstarted = sources;
  // With no log folder set, archiving fails.
  unstarted.log_dir.clear();
  EXPECT_FALSE(zip_all_logs(unstarted).has_value());
}

// Files are read a megabyte at a time; the text must be what decrypting the whole file gives, where
// a piece ends inside a UTF-8 sequence (here every entry ends inside one and the next completes
// it), and where the last entry is still being written.
TEST_F(ArchiveTest, LargeFilesArchiveAsTheyDecryptWhole) {
  std::vector<std::string> lines;
  // Each line ends with the first two bytes of a three-byte UTF-8 sequence, and the next line's
  // leading byte completes it. About 75 bytes a line over 40000 lines comes to more than 2 MiB.
  for (int i = 0; lines.size() < 40000; ++i) lines.push_back("\xAC line " + std::to_string(i) + std::string(60, 'x') + "\xE2\x82");
  write_log("logs.2024-06-11-13", lines);
  {
    std::ofstream out(dir / "logs.2024-06-11-13", std::ios::binary | std::ios::app);
    // A length of 48 followed by only 9 bytes: an entry still being written.
    out << std::string("\x30\0\0\0", 4) << "cut short";
  }
  // The reference text, decrypted in one piece rather than a megabyte at a time.
  const auto whole = encryption::decrypt_entries(*encryption::read_whole_file(dir / "logs.2024-06-11-13"), kLogArchivesTestKey);
  ASSERT_TRUE(whole.has_value());
  ASSERT_GT(whole->size(), 2u << 20);
  ASSERT_TRUE(merge_log_files(sources, "periodic"));
  // Both the direct archive and the merged file's archive must match the whole-file text.
  for (const auto& archive : {zip_all_logs(sources), zip_log_file(sources, "periodic")}) {
    ASSERT_TRUE(archive.has_value()) << archive.error();
    for (const auto& e : read_back(*archive)) {
      if (e.name != "context") {
        EXPECT_TRUE(e.data == *whole) << e.name << ": " << e.data.size() << " bytes, want " << whole->size();
      }
    }
  }
}

// A stop, between files or pieces, fails the work with the stop's text and leaves no file behind:
// an earlier merged file stays as it was.
TEST_F(ArchiveTest, StoppedWorkLeavesNothingBehind) {
  write_log("logs.2024-06-11-12", {"a\n"});
  write_log("logs.2024-06-11-13", {"b\n"});
  ASSERT_TRUE(merge_log_files(sources, "periodic"));
  const auto before = listing();
  const std::string merged = *encryption::read_whole_file(dir / "periodic");
  // A new line, so a merge that completed would change the merged file.
  write_log("logs.2024-06-11-13", {"c\n"});
  // The stop answers true on call number checks_before_stop + 1, so the four passes stop at the
  // first, second, third and fourth check in turn.
  for (int checks_before_stop = 0; checks_before_stop < 4; ++checks_before_stop) {
    int asked = 0;
    const StopCheck stop = [&] { return asked++ >= checks_before_stop; };
    auto all = zip_all_logs(sources, stop);
    ASSERT_FALSE(all.has_value()) << checks_before_stop;
    EXPECT_EQ(all.error(), kStoppedText);
    // Reset, so the merge meets the same stop schedule as the archive did.
    asked = 0;
    auto merging = merge_log_files(sources, "periodic", stop);
    ASSERT_FALSE(merging.has_value()) << checks_before_stop;
    EXPECT_EQ(merging.error(), kStoppedText);
    // The stopped merge left the earlier merged file byte for byte as it was.
    EXPECT_EQ(*encryption::read_whole_file(dir / "periodic"), merged);
    EXPECT_EQ(listing(), before);
  }
}

}  // namespace
}  // namespace tarnwick_desktop::logging::logging_system
