/*
 * write_archive builds a ZIP archive in memory from named entries, each with its contents and a
 * Unix timestamp. dos_time_from_unix turns that timestamp into a DOS date and time, and a failure
 * comes back as an error string. The tests check that conversion directly, have Python's zipfile
 * read a written archive back, and check the empty and duplicate-name cases.
 */
#include "runtime/src/utils/zip_archive.hpp"
#include "testing/command_output.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace tarnwick::zip {
namespace {

using tarnwick::testing::command_output;

TEST(ZipDosTime, FromUnixSeconds) {
  struct Case {
    std::int64_t unix_seconds;
    std::uint16_t date, time;
  };
  // The date packs years since 1980 from bit 9 up, the month in bits 5 to 8 and the day below
  // that. The time packs hours, minutes and halved seconds, so 12:50:05 stores 2. Times out of
  // range, negative ones included, become 1980-01-01 00:00:00.
  const Case cases[] = {
      {315532800, (0 << 9) | (1 << 5) | 1, 0},                                  // 1980-01-01 00:00:00
      {1718110205, (44 << 9) | (6 << 5) | 11, (12 << 11) | (50 << 5) | 2},      // 2024-06-11 12:50:05, odd second halves
      {4354819199, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},   // 2107-12-31 23:59:59
      {315532799, (0 << 9) | (1 << 5) | 1, 0},                                  // 1979: out of range
      {4354819200, (0 << 9) | (1 << 5) | 1, 0},                                 // 2108: out of range
      {-1, (0 << 9) | (1 << 5) | 1, 0},
  };
  for (const Case& c : cases) {
    const DosTime dos = dos_time_from_unix(c.unix_seconds);
    EXPECT_EQ(dos.date, c.date) << c.unix_seconds;
    EXPECT_EQ(dos.time, c.time) << c.unix_seconds;
  }
}

// Python's zipfile reads what we wrote: the names in order, bzip2 for every entry, the DOS times,
// and the contents byte for byte.
TEST(ZipArchive, ReadBackByPythonZipfile) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no " << python;
  std::string big;
  std::mt19937 rng(7);
  // The fixed seed makes the data the same on each run. It is mostly the letters a to d, with
  // about one byte in seven arbitrary, zeros included.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
  const std::vector<Entry> entries = {
      {"logs.2024-06-11-12", big, 1718110205},
      {"empty", "", 1718110205},
      {"caf\xc3\xa9 \xe2\x9c\x93", std::string("x\0y", 3), 0},  // before 1980: stamped 1980-01-01
      {"context", "{\"a\":1}", 1718110205},
  };
  auto bytes = write_archive(entries);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();

  // The process id keeps the directories of concurrent test runs apart.
  const auto dir = std::filesystem::temp_directory_path() / ("zip_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "a.zip";
  // The stream is a temporary, so the file is flushed and closed before Python opens it.
  std::ofstream(path, std::ios::binary) << *bytes;
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for k, i in enumerate(z.infolist()):\n"
      "    open('%s/out%d' % (sys.argv[2], k), 'wb').write(z.read(i))\n"
      "    print(i.filename.encode().hex(), i.compress_type, '%d-%d-%d-%d-%d-%d' % i.date_time)\n";
  std::ofstream(dir / "read.py") << script;
  const std::string out =
      command_output(std::string(python) + " " + (dir / "read.py").string() + " " + path.string() + " " + dir.string());

  std::istringstream lines(out);
  // DOS time keeps seconds halved, so 12:50:05 reads back as 12:50:04.
  std::vector<std::string> expected_times = {"2024-6-11-12-50-4", "2024-6-11-12-50-4", "1980-1-1-0-0-0",
                                             "2024-6-11-12-50-4"};
  std::size_t k = 0;
  for (std::string line; std::getline(lines, line); ++k) {
    ASSERT_LT(k, entries.size()) << out;
    std::istringstream f(line);
    std::string name_hex, method, time;
    f >> name_hex >> method >> time;
    std::string name;
    // Names travel as hex because the line is split on whitespace and a name may hold spaces or
    // non-ASCII bytes. Each pair of digits turns back into one byte.
    for (std::size_t i = 0; i + 1 < name_hex.size(); i += 2) name += static_cast<char>(std::stoi(name_hex.substr(i, 2), nullptr, 16));
    EXPECT_EQ(name, entries[k].name);
    EXPECT_EQ(method, "12") << entries[k].name;
    EXPECT_EQ(time, expected_times[k]) << entries[k].name;
    std::ifstream in(dir / ("out" + std::to_string(k)), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    // Comparing with == keeps a failure from printing the 300 000-byte contents.
    EXPECT_TRUE(content == entries[k].data) << entries[k].name;
  }
  EXPECT_EQ(k, entries.size()) << out;
  std::filesystem::remove_all(dir);
}

TEST(ZipArchive, EmptyArchiveAndDuplicateNames) {
  auto empty = write_archive({});
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->substr(0, 4), std::string("PK\x05\x06", 4));  // only the end record

  auto duplicate = write_archive({{"a", "1", 0}, {"a", "2", 0}});
  ASSERT_FALSE(duplicate.has_value());
  // The error names the duplicated entry.
  EXPECT_NE(duplicate.error().find("a"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::zip
