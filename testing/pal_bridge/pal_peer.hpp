// The Python Pal peer (pal_peer.py) as a child process driven over its standard input and output.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tarnwick::testing {

// Owns the peer child process and the parent's ends of its pipes. Each command is one JSON line in
// and one JSON line out, strictly in turn.
class PalPeer {
 public:
  // The child's stdin and stdout are wired to the two pipes, and the parent closes the child's
  // ends after spawning. The peer's first line is JSON carrying its port; port_ stays 0 if the
  // port is missing or the line is empty.
  PalPeer() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string script = TARNWICK_SOURCE_DIR "/testing/pal_bridge/pal_peer.py";
    std::string classes = TARNWICK_BINARY_DIR "/rpc/python";
    char python[] = "/usr/bin/python3";
    char* argv[] = {python, script.data(), classes.data(), nullptr};
    // On spawn failure pid_ becomes -1, so the destructor neither signals nor waits.
    if (posix_spawn(&pid_, python, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    port_ = read_line().value("port", 0);
  }
  // Closes both pipes, then terminates the child and reaps it with waitpid, so no zombie is left.
  ~PalPeer() {
    if (in_) fclose(in_);
    if (out_) fclose(out_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PalPeer(const PalPeer&) = delete;
  PalPeer& operator=(const PalPeer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Each command is flushed so the child sees it at once, and exactly one reply line is read back
  // for it.
  nlohmann::json send(const nlohmann::json& command) {
    const std::string line = command.dump() + "\n";
    fputs(line.c_str(), in_);
    fflush(in_);
    return read_line();
  }
  // What the next calls of `method` answer, in turn; the answer of the last one repeats.
  nlohmann::json set(const std::string& method, nlohmann::json actions) {
    return send({{"op", "set"}, {"method", method}, {"actions", std::move(actions)}});
  }
  nlohmann::json requests() { return send({{"op", "requests"}})["requests"]; }
  void open(const std::string& latch) { send({{"op", "open"}, {"latch", latch}}); }
  void stop() { send({{"op", "stop"}}); }

 private:
  // Reads up to a newline or EOF. An empty line, meaning the peer is gone or silent, records a
  // test failure and yields an empty object rather than throwing from parse.
  nlohmann::json read_line() {
    std::string line;
    int c;
    while (out_ && (c = fgetc(out_)) != EOF && c != '\n') line += static_cast<char>(c);
    if (line.empty()) {
      ADD_FAILURE() << "the Pal peer said nothing";
      return nlohmann::json::object();
    }
    return nlohmann::json::parse(line);
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  int port_ = 0;
};

}  // namespace tarnwick::testing
