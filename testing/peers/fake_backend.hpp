// Starts testing/peers/fake_backend.py on a loopback port for a C++ test, with a test CA and a
// server certificate made for the process by make_test_ca.sh, and reads back what it recorded.
// Trust the peer with ca_file() (RuntimeSettings::extra_ca_file); TLS verification stays on.
#pragma once

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testing {

class FakeBackend {
 public:
  struct Device {
    std::string uid;
    std::string public_key_pem;
  };

  explicit FakeBackend(std::vector<Device> devices, std::string base_path = "") : base_path_(std::move(base_path)) {
    char tmpl[] = "/tmp/tarnwick_fake_backend_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    script({});
    std::vector<std::string> args = {"/usr/bin/python3", std::string(TARNWICK_SOURCE_DIR) + "/testing/peers/fake_backend.py",
                                     "--cert", certs_dir() + "/server.pem", "--key", certs_dir() + "/server.key",
                                     "--script", dir_ + "/script.json", "--record", dir_ + "/record.jsonl"};
    if (!base_path_.empty()) {
      args.push_back("--base-path");
      args.push_back(base_path_);
    }
    int n = 0;
    for (const auto& d : devices) {
      std::string key_file = dir_ + "/device" + std::to_string(n++) + ".pem";
      std::ofstream(key_file) << d.public_key_pem;
      args.push_back("--device");
      args.push_back(d.uid + "=" + key_file);
    }
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = {0};
    if (!f || !fgets(line, sizeof line, f) || std::sscanf(line, "PORT %d", &port_) != 1) {
      if (f) fclose(f);
      throw std::runtime_error("fake backend did not start");
    }
    fclose(f);
  }

  ~FakeBackend() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // The routes and their replies (see fake_backend.py); takes effect on the next request.
  void script(const nlohmann::json& routes) {
    std::ofstream(dir_ + "/script.json.tmp") << nlohmann::json{{"routes", routes}}.dump();
    std::filesystem::rename(dir_ + "/script.json.tmp", dir_ + "/script.json");
  }

  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/record.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  int port() const { return port_; }
  // "https://localhost:<port>" and the base path.
  std::string gateway_url() const { return "https://localhost:" + std::to_string(port_) + base_path_; }
  // The same server under another host name: what the middleware must treat as a foreign host.
  std::string other_host_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  static std::string ca_file() { return certs_dir() + "/ca.pem"; }

  // The value of a recorded request's header (case-insensitive name), or null.
  static const nlohmann::json* header(const nlohmann::json& record, std::string name) {
    for (const auto& h : record["headers"]) {
      std::string k = h[0];
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return &h[1];
    }
    return nullptr;
  }
  // The same as text, "<absent>" when the request had no such header.
  static std::string header_text(const nlohmann::json& record, const std::string& name) {
    const nlohmann::json* h = header(record, name);
    return h ? h->get<std::string>() : std::string("<absent>");
  }

 private:
  static const std::string& certs_dir() {
    static std::once_flag once;
    static std::string dir;
    std::call_once(once, [] {
      char tmpl[] = "/tmp/tarnwick_test_ca_XXXXXX";
      if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
      dir = tmpl;
      std::string cmd = "sh " + std::string(TARNWICK_SOURCE_DIR) + "/testing/peers/make_test_ca.sh " + dir;
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_test_ca.sh failed");
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      });
    });
    return dir;
  }

  std::string base_path_;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tarnwick::testing
