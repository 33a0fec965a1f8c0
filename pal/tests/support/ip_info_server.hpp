// Starts pal/tests/peers/ip_info_server.py on a loopback port with a throw-away CA.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pal/tests/support/fake_platform.hpp"

namespace pal::testing {

// Produces a CA with a shell script, then forks a Python HTTPS server that writes each request
// path to a record file. The constructor blocks until the server prints "PORT n" on stdout; the
// destructor sends SIGTERM and reaps the child.
class IpInfoServer {
 public:
  IpInfoServer() {
    const std::string certs = (tree_.root() / "certs").string();
    // std::system returns the shell's exit status; anything but 0 aborts construction before any
    // child is forked.
    const std::string make_ca = "sh " + std::string(TARNWICK_SOURCE_DIR) + "/testing/peers/make_test_ca.sh " + certs;
    if (std::system(make_ca.c_str()) != 0) throw std::runtime_error("make_test_ca.sh failed");
    record_ = (tree_.root() / "record").string();
    std::vector<std::string> args = {"/usr/bin/python3", std::string(TARNWICK_SOURCE_DIR) + "/pal/tests/integration/peers/ip_info_server.py",
                                     "--cert", certs + "/server.pem", "--key", certs + "/server.key", "--record", record_};
    // out[0] is the read end kept by the parent, and out[1] becomes the child's stdout.
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    // fork returns 0 in the child. If execv fails, the child exits with 127 instead of continuing
    // the test's code.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    // 64 bytes is ample for the "PORT n" line that is read back.
    char line[64] = {0};
    // Fails if the stream cannot be opened, if end of file comes first, or if the first line does
    // not start with "PORT " and a number.
    if (!f || !std::fgets(line, sizeof line, f) || std::sscanf(line, "PORT %d", &port_) != 1) {
      if (f) std::fclose(f);
      throw std::runtime_error("ip info server did not start");
    }
    std::fclose(f);
    ca_file_ = certs + "/ca.pem";
  }
  // Members are destroyed after this body runs, so the server is stopped before tree_ removes the
  // folder holding its certificates and record.
  ~IpInfoServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Copying is forbidden because two copies would signal and wait for the same child.
  IpInfoServer(const IpInfoServer&) = delete;
  IpInfoServer& operator=(const IpInfoServer&) = delete;

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& ca_file() const { return ca_file_; }
  // Rereads the record file on each call, one line per recorded request path, in file order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  TempTree tree_;
  std::string record_, ca_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace pal::testing
