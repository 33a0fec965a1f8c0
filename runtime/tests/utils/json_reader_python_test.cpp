// Syntax agreement with an independent reader: Python's json module decides whether each document of
// a generated corpus is well-formed JSON, and the agent's reader must agree on every one.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/src/utils/json_reader.hpp"
#include "testing/command_output.hpp"

namespace tarnwick::json {
namespace {

using tarnwick::testing::command_output;

TEST(JsonReaderDifferential, AgreesWithPythonOnWellFormedness) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TARNWICK_BINARY_DIR) / "json-syntax-corpus-python";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string src = TARNWICK_SOURCE_DIR;
  command_output("/usr/bin/python3 " + src + "/testing/corpus/json_syntax_corpus.py " + dir.string());

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 500u) << "corpus generator did not run";

  // The list goes through a file rather than the command line: one argument is capped at 128 KiB,
  // which a deep build directory and 1,800 names exceed.
  const fs::path list = fs::path(TARNWICK_BINARY_DIR) / "json-syntax-corpus-python.list";
  {
    std::ofstream out(list);
    for (const auto& f : files) out << f.string() << '\n';
  }
  std::istringstream verdicts(
      command_output("/usr/bin/python3 " + src + "/runtime/tests/utils/python_json_validity.py < " + list.string()));

  std::size_t agree = 0, compared = 0, excluded = 0;
  std::string verdict;
  for (const auto& f : files) {
    ASSERT_TRUE(std::getline(verdicts, verdict)) << "no verdict for " << f;
    if (verdict.rfind("EXCLUDED", 0) == 0) {
      ++excluded;
      continue;
    }
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string doc = ss.str();
    Status st = read_document(doc, [](Deserializer& d) -> Status {
      auto c = d.read_content();
      if (!c) return std::unexpected(c.error());
      return {};
    });
    ++compared;
    const bool ours = st.has_value();
    if (ours == (verdict == "VALID")) {
      ++agree;
    } else {
      ADD_FAILURE() << f.filename() << ": python says " << verdict << ", reader says "
                    << (ours ? "valid" : st.error().to_string());
    }
  }
  std::printf("json reader vs python: %zu/%zu cases agree (%zu excluded)\n", agree, compared, excluded);
  EXPECT_EQ(agree, compared);
}

}  // namespace
}  // namespace tarnwick::json
