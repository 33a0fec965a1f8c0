#include "desktop/shell/src/utils/logging/encryption.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "testing/command_output.hpp"

namespace tarnwick_desktop::logging::encryption {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using tarnwick::testing::command_output;

const Key kLogEncryptionTestKey = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x31, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

KeySource fixed_key() {
  return []() -> std::expected<Key, std::string> { return kLogEncryptionTestKey; };
}

std::string hex(const Key& key) {
  std::string out;
  for (auto b : key) out += fmt::format("{:02x}", b);
  return out;
}

std::string from_hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// The key as the device UID it is made from: 8-4-4-4-12 hexadecimal digits.
std::string uid_text(const Key& key) {
  std::string digits = hex(key);
  for (std::size_t at : {20u, 16u, 12u, 8u}) digits.insert(at, "-");
  return digits;
}

// The lines of the files as the log reader in tools/ (Python, independent of this code) decrypts them.
std::vector<std::string> python_lines(const std::vector<fs::path>& files) {
  std::string cmd = "/usr/bin/python3 " + std::string(TARNWICK_SOURCE_DIR) + "/tools/read_logs.py --hex " +
                    uid_text(kLogEncryptionTestKey);
  for (const auto& f : files) cmd += " " + f.string();
  std::istringstream out(command_output(cmd));
  std::vector<std::string> lines;
  for (std::string l; std::getline(out, l);) lines.push_back(from_hex(l));
  return lines;
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("logenc_" + std::to_string(getpid()) + "_" +
                                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  TempDir() { fs::remove_all(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(LogEntries, FormatAndItsEdges) {
  Iv iv{};
  iv.fill(0x11);
  const std::string line17 = "seventeen bytes!\n";
  const std::string entry = encode_entry(kLogEncryptionTestKey, iv, line17);
  ASSERT_EQ(entry.size(), 37u);  // 4 + 16 + 17: two counter blocks
  EXPECT_EQ(entry.substr(0, 4), std::string("\x21\0\0\0", 4));
  EXPECT_EQ(entry.substr(4, 16), std::string(16, '\x11'));
  EXPECT_EQ(*decrypt_entries(entry, kLogEncryptionTestKey), line17);

  struct Case {
    std::string bytes;
    std::expected<std::string, std::string> text;
  };
  const std::string empty_line = encode_entry(kLogEncryptionTestKey, iv, "");
  const Case cases[] = {
      {"", std::string()},
      {empty_line, std::string()},                                // L = 16: an empty line
      {entry + entry.substr(0, 30), line17},                      // cut inside the last entry
      {entry + entry.substr(0, 3), line17},                       // cut inside a length
      {entry + std::string("\x0f\0\0\0", 4) + std::string(15, 'x'), std::unexpected("Entry too small to contain IV")},
      {encode_entry(kLogEncryptionTestKey, iv, "caf\xc3"), std::string("caf\xef\xbf\xbd")},  // invalid UTF-8 repaired
  };
  for (const Case& c : cases) EXPECT_EQ(decrypt_entries(c.bytes, kLogEncryptionTestKey), c.text) << c.bytes.size();

  // Concatenated files are one valid run of entries.
  EXPECT_EQ(*decrypt_entries(entry + encode_entry(kLogEncryptionTestKey, iv, "b\n"), kLogEncryptionTestKey), line17 + "b\n");
}

// The counter's low half wraps to zero without carrying into the high half; the Python reader,
// which builds the counter on its own, agrees.
TEST(LogEntries, CounterWrapsInItsLowHalfReadByPython) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP();
  TempDir dir;
  fs::create_directories(dir.path);
  Iv iv{};
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<std::uint8_t>(0xa0 + i);
  for (int i = 8; i < 16; ++i) iv[i] = 0xff;
  const std::string line = std::string(40, 'w') + " wraps after its first block\n";
  std::ofstream(dir.path / "f", std::ios::binary) << encode_entry(kLogEncryptionTestKey, iv, line);
  const auto lines = python_lines({dir.path / "f"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], line);

  // Carrying into the high half would change every block after the first.
  Iv carried = iv;
  for (int i = 8; i < 16; ++i) carried[i] = 0;
  carried[7] = static_cast<std::uint8_t>(carried[7] + 1);
  const std::string ours = apply_keystream(kLogEncryptionTestKey, iv, std::string(32, '\0'));
  const std::string second_block_if_carried = apply_keystream(kLogEncryptionTestKey, carried, std::string(16, '\0'));
  EXPECT_NE(ours.substr(16), second_block_if_carried);
}

TEST(EncryptedLogWriter, RotatesHourlyKeepsTwoAndAppendsOnRestart) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP();
  TempDir dir;
  tarnwick::utils::ManualWallClock clock(sys_days{2024y / June / 11} + 12h + 59min);
  {
    auto writer = EncryptedLogWriter::open(dir.path / "logs", kLogEncryptionTestKey, clock);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    ASSERT_TRUE(writer->write("one\n"));
    ASSERT_TRUE(writer->write("one again\n"));  // two entries of one line look different
    clock.advance(2min);                        // 13:01
    ASSERT_TRUE(writer->write("two\n"));
    clock.advance(1h);  // 14:01
    ASSERT_TRUE(writer->write("three\n"));
  }
  const fs::path logs = dir.path / "logs";
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((logs / "logs.2024-06-11-14").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(fs::exists(logs / "logs.2024-06-11-12"));  // pruned when the 14:00 file was opened
  EXPECT_EQ(python_lines({logs / "logs.2024-06-11-13"}), std::vector<std::string>{"two\n"});

  // A restart in the same hour appends; files of other names are never pruned.
  std::ofstream(logs / "periodic") << "kept";
  {
    auto writer = EncryptedLogWriter::open(logs, kLogEncryptionTestKey, clock);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->write("four\n"));
    ASSERT_TRUE(writer->write("four\n"));
  }
  EXPECT_EQ(python_lines({logs / "logs.2024-06-11-14"}), (std::vector<std::string>{"three\n", "four\n", "four\n"}));
  {
    // The same line twice: a fresh IV each time, so neither IV nor ciphertext repeats.
    std::ifstream in(logs / "logs.2024-06-11-14", std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), {}};
    const std::size_t entry = 4 + 16 + 5;
    ASSERT_EQ(raw.size(), 4 + 16 + 6 + 2 * entry);
    EXPECT_NE(raw.substr(raw.size() - 2 * entry + 4, 16), raw.substr(raw.size() - entry + 4, 16));
    EXPECT_NE(raw.substr(raw.size() - 2 * entry + 20, 5), raw.substr(raw.size() - entry + 20, 5));
  }
  EXPECT_TRUE(fs::exists(logs / "periodic"));
  EXPECT_TRUE(fs::exists(logs / "logs.2024-06-11-13"));
  EXPECT_EQ(*decrypt_log_file(logs / "logs.2024-06-11-14", fixed_key()), "three\nfour\nfour\n");
}

TEST(EncryptedLogWriter, PrunesByTheHourInTheName) {
  TempDir dir;
  fs::create_directories(dir.path);
  // Written newest first, so modification times disagree with the names.
  for (const char* name : {"logs.2024-06-11-09", "logs.2024-06-11-08", "logs.2023-12-31-23"}) std::ofstream(dir.path / name) << "x";
  fs::create_directory(dir.path / "logs.dir");  // not a regular file: never counted or removed
  prune(dir.path, 1);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"logs.2024-06-11-09", "logs.dir"}));
}

TEST(LogWriterThread, WritesEveryQueuedLineInOrderAndDropsWhenFull) {
  TempDir dir;
  tarnwick::utils::ManualWallClock clock(sys_days{2024y / June / 11} + 10h);
  auto created = create_log_writer(dir.path, clock, fixed_key());
  ASSERT_TRUE(created.has_value()) << created.error();
  auto& thread = **created;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(thread.push(line));
    expected += line;
  }
  thread.flush();
  EXPECT_EQ(*decrypt_log_file(dir.path / "logs.2024-06-11-10", fixed_key()), expected);

  // A full queue drops the new line at once; a queue of no room is always full.
  clock.advance(1h);
  auto writer = EncryptedLogWriter::open(dir.path, kLogEncryptionTestKey, clock);
  ASSERT_TRUE(writer.has_value());
  {
    LogWriterThread full(std::move(*writer), 0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(full.push("x\n"));
    EXPECT_EQ(full.dropped(), 3u);
  }
  EXPECT_EQ(*decrypt_log_file(dir.path / "logs.2024-06-11-11", fixed_key()), "");
}

TEST(LogWriterThread, DropsALineThatWouldPassTheQueuesBytes) {
  TempDir dir;
  tarnwick::utils::ManualWallClock clock(sys_days{2024y / June / 11} + 10h);
  // A file bound that lets the queue's longest line through.
  auto writer = EncryptedLogWriter::open(dir.path, kLogEncryptionTestKey, clock, 2 * kQueueBytes);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  LogWriterThread thread(std::move(*writer));
  ASSERT_TRUE(thread.push("before\n"));
  thread.flush();
  EXPECT_FALSE(thread.push(std::string(kQueueBytes + 1, 'x')));
  EXPECT_EQ(thread.dropped(), 1u);
  // The bytes of written lines are free again: a line of the whole bound fits once they are.
  ASSERT_TRUE(thread.push(std::string(kQueueBytes - 1, 'y') + "\n"));
  thread.flush();
  ASSERT_TRUE(thread.push("after\n"));
  thread.flush();
  auto text = decrypt_log_file(dir.path / "logs.2024-06-11-10", fixed_key());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 7 + kQueueBytes + 6);
  EXPECT_TRUE(text->starts_with("before\nyyy"));
  EXPECT_TRUE(text->ends_with("y\nafter\n"));
}

// Lines of one size logged to fill files of a bound: each line names its place in the flood.
struct Flood {
  std::uint64_t bound;
  std::size_t line_bytes;

  std::string line(int i) const {
    std::string text = fmt::format("{:04} ", i);
    text.resize(line_bytes - 1, 'x');
    return text + "\n";
  }
  std::expected<EncryptedLogWriter, std::string> open(const fs::path& dir, const tarnwick::utils::WallClock& clock) const {
    return EncryptedLogWriter::open(dir, kLogEncryptionTestKey, clock, bound);
  }
};
// The default bound, and the lines of 4 MiB a script might log.
constexpr Flood kDefaultFlood{48u << 20, 4u << 20};
// A small bound, so that a test fills its files quickly.
constexpr Flood kSmallFlood{1u << 20, 64u << 10};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

// The one entry a full file ends with, in the file's line format, stamped within `hour`.
void expect_dropping_warning(const std::string& line, const std::string& hour, std::uint64_t bound) {
  const std::regex warning(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN tarnwick_desktop::utils::logging::encryption: )"
      R"(Dropping log lines until the next hour's file: this one is full file_bytes=)" +
      std::to_string(bound) + "\n$");
  EXPECT_TRUE(std::regex_match(line, warning)) << line.substr(0, 200);
  EXPECT_TRUE(line.starts_with(hour)) << line.substr(0, 200);
  EXPECT_LT(line.size(), 200u);
}

// A file filled by the flood's lines from `first` on: as many as fit whole, in order, then the
// warning, and nothing after it.
void expect_full_of_flood(const Flood& flood, const fs::path& path, int first, const std::string& hour) {
  SCOPED_TRACE(path.filename().string());
  const auto size = fs::file_size(path);
  EXPECT_LE(size, flood.bound);
  // Full: one more line would not have fitted beside the warning.
  EXPECT_GT(size + 20 + flood.line_bytes, flood.bound);
  auto text = decrypt_log_file(path, fixed_key());
  ASSERT_TRUE(text.has_value()) << text.error();
  const auto lines = split_lines(*text);
  ASSERT_GE(lines.size(), 2u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(lines[i], flood.line(first + static_cast<int>(i))) << "line " << i;
  }
  expect_dropping_warning(lines.back(), hour, flood.bound);
}

// Lines of 4 MiB, more than a file takes, logged while the hour turns: each hour's file takes what
// fits, one warning in place of the rest, and nothing more that hour; the next hour's file takes
// lines again, up to its own bound. The writer's default bound is 48 MiB.
TEST(EncryptedLogWriterBound, AFloodFillsEachHoursFileUpToItsBound) {
  TempDir dir;
  tarnwick::utils::ManualWallClock clock(sys_days{2024y / June / 11} + 10h + 50min);
  auto writer = EncryptedLogWriter::open(dir.path, kLogEncryptionTestKey, clock);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  constexpr int kPerHour = 16;  // 64 MiB
  for (int i = 0; i < 2 * kPerHour; ++i) {
    if (i == kPerHour) clock.advance(15min);  // 11:05
    (void)writer->write(kDefaultFlood.line(i));
  }
  EXPECT_FALSE(writer->write("a short line after the warning\n"));
  expect_full_of_flood(kDefaultFlood, dir.path / "logs.2024-06-11-10", 0, "2024-06-11T10:50");
  expect_full_of_flood(kDefaultFlood, dir.path / "logs.2024-06-11-11", kPerHour, "2024-06-11T11:05");
}

// A restart within the hour appends, and the bound counts what the file already holds; a file
// already past its bound when it is opened takes nothing and gets no warning.
TEST(EncryptedLogWriterBound, CountsWhatTheFileAlreadyHolds) {
  const Flood& flood = kSmallFlood;  // 15 lines and the warning fill a file
  TempDir dir;
  tarnwick::utils::ManualWallClock clock(sys_days{2024y / June / 11} + 10h + 5min);
  {
    auto before_restart = flood.open(dir.path, clock);
    ASSERT_TRUE(before_restart.has_value());
    for (int i = 0; i < 14; ++i) ASSERT_TRUE(before_restart->write(flood.line(i)));
  }
  clock.advance(25min);  // 10:30
  auto writer = flood.open(dir.path, clock);
  ASSERT_TRUE(writer.has_value());
  EXPECT_TRUE(writer->write(flood.line(14)));
  EXPECT_FALSE(writer->write(flood.line(15)));
  EXPECT_FALSE(writer->write("short\n"));
  expect_full_of_flood(flood, dir.path / "logs.2024-06-11-10", 0, "2024-06-11T10:30");

  // The next hour's file is already past the bound (an earlier run's, or one written by hand).
  const fs::path past = dir.path / "logs.2024-06-11-11";
  { std::ofstream(past, std::ios::binary) << "x"; }
  fs::resize_file(past, flood.bound + 1);
  clock.advance(40min);  // 11:10
  EXPECT_FALSE(writer->write("short\n"));
  EXPECT_EQ(fs::file_size(past), flood.bound + 1);
}

// A new hour's file that cannot be opened leaves the lines, the count and the bound with the old
// one. A line the queue lets through but no file could hold closes the file like any other.
TEST(EncryptedLogWriterBound, TheOldCountGoesOnAndALineNoFileHoldsClosesTheFile) {
  const Flood& flood = kSmallFlood;
  TempDir dir;
  tarnwick::utils::ManualWallClock clock(sys_days{2024y / June / 11} + 10h);
  auto writer = flood.open(dir.path, clock);
  ASSERT_TRUE(writer.has_value());
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(writer->write(flood.line(i)));
  fs::create_directory(dir.path / "logs.2024-06-11-11");  // no file can be opened there
  clock.advance(1h);
  EXPECT_TRUE(writer->write(flood.line(14)));
  EXPECT_FALSE(writer->write(flood.line(15)));
  expect_full_of_flood(flood, dir.path / "logs.2024-06-11-10", 0, "2024-06-11T11:00");

  clock.advance(1h);  // 12:00: a file again, counted from zero
  EXPECT_TRUE(writer->write("at noon\n"));
  EXPECT_FALSE(writer->write(std::string(flood.bound + 1, 'y')));
  EXPECT_FALSE(writer->write("after it\n"));
  const fs::path noon = dir.path / "logs.2024-06-11-12";
  auto text = decrypt_log_file(noon, fixed_key());
  ASSERT_TRUE(text.has_value());
  const auto lines = split_lines(*text);
  ASSERT_EQ(lines.size(), 2u) << fs::file_size(noon);
  EXPECT_EQ(lines[0], "at noon\n");
  expect_dropping_warning(lines[1], "2024-06-11T12:00", flood.bound);
}

// Long lines the bound has room for go through the queue and are written whole, in order.
TEST(LogWriterThread, WritesLongLinesWithinTheBoundWholeInOrder) {
  TempDir dir;
  tarnwick::utils::ManualWallClock clock(sys_days{2024y / June / 11} + 10h);
  auto created = create_log_writer(dir.path, clock, fixed_key());
  ASSERT_TRUE(created.has_value()) << created.error();
  auto& thread = **created;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    std::string line = fmt::format("{:04} ", i);
    line.resize((40u << 10) - 1, static_cast<char>('a' + i % 26));
    line += '\n';
    expected += line;
    ASSERT_TRUE(thread.push(line));  // 40 MiB in all: within the queue's bytes too
  }
  thread.flush();
  auto text = decrypt_log_file(dir.path / "logs.2024-06-11-10", fixed_key());
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(*text == expected) << text->size() << " bytes of " << expected.size();
}

TEST(LogWriterThread, CreationFailsWhereTheFolderCannotBe) {
  TempDir dir;
  fs::create_directories(dir.path);
  std::ofstream(dir.path / "file") << "x";
  auto created = create_log_writer(dir.path / "file" / "logs", tarnwick::utils::system_wall_clock(), fixed_key());
  EXPECT_FALSE(created.has_value());
  auto no_key = create_log_writer(dir.path, tarnwick::utils::system_wall_clock(),
                                  [] { return std::expected<Key, std::string>(std::unexpected("no agent id")); });
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error(), "no agent id");
}

}  // namespace
}  // namespace tarnwick_desktop::logging::encryption
