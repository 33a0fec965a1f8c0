// Runs a shell command and returns what it wrote on stdout: for tests that ask an independent
// reader (a Python script, a tool) to read what the code under test wrote.
#pragma once

#include <cstdio>
#include <string>

namespace tarnwick::testing {

inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

}  // namespace tarnwick::testing
