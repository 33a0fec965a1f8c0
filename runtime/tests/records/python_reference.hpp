// Runs a short script with Debian's Python, the independent reference for digests and tokens.
#pragma once

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

namespace tarnwick::testing_support {

// The script's standard output with the trailing line feed removed; the script is passed through a
// file so that nothing needs shell quoting.
inline std::string run_python(const std::string& script) {
  char path[] = "/tmp/records_test_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "<mkstemp failed>";
  close(fd);
  {
    std::ofstream out(path);
    out << script;
  }
  std::string output;
  if (FILE* pipe = popen((std::string("/usr/bin/python3 ") + path).c_str(), "r")) {
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    pclose(pipe);
  }
  unlink(path);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

}  // namespace tarnwick::testing_support
