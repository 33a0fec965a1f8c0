// The local error-report ingest (fake_ingest.py) for tests: started on an ephemeral loopback port,
// stopped when the test ends; what it received is read back envelope by envelope.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick_desktop::test_peers {

// The Python ingest on an ephemeral loopback port, stopped when the test ends.
struct FakeIngest {
  std::filesystem::path file = std::filesystem::temp_directory_path() / ("ingest_" + std::to_string(getpid()) + "_" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  FILE* pipe = nullptr;
  int port = 0;
  int pid = 0;

  explicit FakeIngest(int failures = 0) {
    std::filesystem::remove(file);
    const std::string cmd = "/usr/bin/python3 " + std::string(TARNWICK_SOURCE_DIR) + "/desktop/shell/tests/fake_ingest.py " +
                            file.string() + " " + std::to_string(failures);
    pipe = popen(cmd.c_str(), "r");
    if (pipe && std::fscanf(pipe, "%d %d", &port, &pid) != 2) port = 0;
  }
  ~FakeIngest() {
    if (pid > 0) ::kill(pid, SIGTERM);
    if (pipe) pclose(pipe);
    std::filesystem::remove(file);
  }
  std::string dsn() const { return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(port) + "/42"; }

  // Each received envelope: its three lines parsed, plus the request's path and auth header.
  std::vector<nlohmann::json> received() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const nlohmann::json request = nlohmann::json::parse(line);
      std::istringstream body(request["body"].get<std::string>());
      std::string header, item, payload;
      std::getline(body, header);
      std::getline(body, item);
      std::getline(body, payload);
      out.push_back({{"path", request["path"]}, {"auth", request["auth"]}, {"content_type", request["content_type"]},
                     {"header", nlohmann::json::parse(header)}, {"item", nlohmann::json::parse(item)}, {"payload", nlohmann::json::parse(payload)},
                     {"payload_size", payload.size()}});
    }
    return out;
  }
};

}  // namespace tarnwick_desktop::test_peers
