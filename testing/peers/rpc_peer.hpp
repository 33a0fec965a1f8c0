// The C++ side of testing/peers/rpc_peer.py: starts the Python gRPC peer on 127.0.0.1, sends it
// commands and reads its answers. One peer per fixture; the process ends with the object.
#pragma once

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tarnwick::testing {

class RpcPeer {
 public:
  // `token`: the bearer token the peer demands; empty demands none.
  explicit RpcPeer(const std::string& token = "") {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<std::string> args = {"/usr/bin/python3", TARNWICK_SOURCE_DIR "/testing/peers/rpc_peer.py",
                                     TARNWICK_BINARY_DIR "/rpc/python"};
    if (!token.empty()) {
      args.push_back("--token");
      args.push_back(token);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start the Python peer");
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    std::string first = read_line();
    if (first.rfind("PORT ", 0) != 0) throw std::runtime_error("peer did not start: " + first);
    port_ = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
  }

  ~RpcPeer() {
    if (in_) fclose(in_);
    if (out_) fclose(out_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  RpcPeer(const RpcPeer&) = delete;
  RpcPeer& operator=(const RpcPeer&) = delete;

  std::uint16_t port() const { return port_; }

  // Sends one command and returns the answer; a refused command throws with the peer's reason.
  nlohmann::json command(const nlohmann::json& cmd) {
    std::string line = cmd.dump() + "\n";
    fputs(line.c_str(), in_);
    fflush(in_);
    auto answer = nlohmann::json::parse(read_line());
    if (answer.contains("error")) throw std::runtime_error(answer["error"].get<std::string>());
    return answer;
  }

  void reply(const std::string& method, const nlohmann::json& reply, bool once = false) {
    command({{"cmd", "reply"}, {"method", method}, {"reply", reply}, {"once", once}});
  }
  nlohmann::json calls() { return command({{"cmd", "calls"}})["calls"]; }
  nlohmann::json wait_calls(int count) {
    return command({{"cmd", "wait_calls"}, {"count", count}, {"timeout", 10}})["calls"];
  }
  nlohmann::json decode(const std::string& type, const std::string& hex) {
    return command({{"cmd", "decode"}, {"type", type}, {"hex", hex}})["fields"];
  }
  void reset() { command({{"cmd", "reset"}}); }
  void stop() { command({{"cmd", "stop"}}); }

 private:
  std::string read_line() {
    std::string line;
    int c;
    while ((c = fgetc(out_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace tarnwick::testing
