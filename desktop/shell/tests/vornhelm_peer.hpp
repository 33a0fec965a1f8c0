// A real privileged service for the desktop's tests: `vornhelm` on a socket and vault folder in a
// temporary folder, allowing this test program as its client. The process's client settings point
// at it while the peer lives; destroying the peer stops the service and removes the folder.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/src/shell/shell_settings.hpp"
#include "desktop/vornhelm/src/client/client_settings.hpp"

namespace tarnwick_desktop::testing_support {

class VornhelmPeer {
 public:
  VornhelmPeer() {
    char pattern[] = "/tmp/w30-vornhelm-XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::create_directories(root_ / "etc");
    socket_ = (root_ / "run" / "vornhelm.sock").string();
    settings_.program_data_dir = (root_ / "data").string();
    settings_.app_data_dir = root_ / "home" / std::string(kApplicationIdentifier);
    start();
    vornhelm::client::ClientSettings client;
    client.socket_path = socket_;
    client.exchange_timeout = std::chrono::seconds(60);
    vornhelm::client::install_client_settings(client);
  }
  ~VornhelmPeer() {
    stop();
    vornhelm::client::install_client_settings(vornhelm::client::ClientSettings{});
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  VornhelmPeer(const VornhelmPeer&) = delete;
  VornhelmPeer& operator=(const VornhelmPeer&) = delete;

  // The shell's folders for this peer: the vault's base and a user data folder beside it.
  const ShellSettings& settings() const { return settings_; }
  const std::filesystem::path& root() const { return root_; }
  // The folder the service keeps the vault in.
  std::filesystem::path vault_dir() const { return std::filesystem::path(settings_.program_data_dir) / std::string(kApplicationIdentifier); }
  bool running() const { return pid_ > 0; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  void start() {
    const std::string binary = std::string(TARNWICK_BINARY_DIR) + "/desktop/vornhelm/vornhelm";
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    std::vector<std::string> env = {
        "TARNWICK_VORNHELM_SOCKET=" + socket_,
        "TARNWICK_VORNHELM_ALLOWED_CLIENTS=" + self,
        "TARNWICK_MACHINE_SETTINGS_DIR=" + (root_ / "etc").string(),
        "TARNWICK_PROGRAM_DATA_DIR=" + settings_.program_data_dir,
        "QEV_ZERUZ_ID=desktop-test-agent",
        "PATH=/usr/bin:/bin",
    };
    const std::string log = (root_ / "vornhelm.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      FILE* out = std::fopen(log.c_str(), "w");
      if (out) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(out), 2);
      }
      char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
      ::execve(binary.c_str(), argv, envp.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(socket_) && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::filesystem::path root_;
  std::string socket_;
  ShellSettings settings_;
  pid_t pid_ = -1;
};

}  // namespace tarnwick_desktop::testing_support
