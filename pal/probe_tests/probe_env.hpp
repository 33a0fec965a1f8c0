// What the probe tests run in and against. The test program moves itself, before main, into a
// network and mount namespace of its own: only a loopback interface, where peers bind port 53 and
// firewall rules make silent targets, and an /etc/resolv.conf of the test's choosing. Nothing the
// tests send can leave the machine, and the namespaces go away with the process.
#pragma once

#include "pal/src/rpc/service/pal_service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pal::probe_tests {

// Empty when the namespaces are in place; else why not (tests then skip with that reason).
const std::string& isolation_problem();

#define SKIP_UNLESS_ISOLATED()                                                              \
  do {                                                                                      \
    if (!::pal::probe_tests::isolation_problem().empty())                                   \
      GTEST_SKIP() << "needs its own network namespace: " << ::pal::probe_tests::isolation_problem(); \
  } while (0)

// A child process, killed and reaped when the handle goes.
class Peer {
 public:
  explicit Peer(std::vector<std::string> argv);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();
  bool running() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// Runs a shell command; its exit status.
int shell(const std::string& command);

// Replaces /etc/resolv.conf (in this process's mount namespace only) with the given text.
void use_resolv_conf(const std::string& text);

// A TCP port nobody listens on at the moment, on the given loopback address.
unsigned short free_port(const std::string& address = "127.0.0.1", bool udp = false);

// Waits until something accepts TCP connections on address:port (up to 10 s).
bool wait_for_listener(const std::string& address, unsigned short port);

// Awaits handler calls, each on a fresh event loop; blocking work on a pool of its own.
class Harness {
 public:
  Harness() : pool_(4), service_(pool_.get_executor()) {}
  ~Harness() { pool_.join(); }
  const rpc::service::PalService& service() const { return service_; }

  template <class Awaitable>
  auto run(Awaitable awaitable) {
    using R = typename Awaitable::value_type;
    asio::io_context io;
    std::optional<R> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(awaitable), [&](std::exception_ptr e, R r) {
      failure = e;
      if (!e) out = std::move(r);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

 private:
  asio::thread_pool pool_;
  rpc::service::PalService service_;
};

template <class M>
rpc::service::Request<M> request(M message) {
  return rpc::service::Request<M>{{}, std::move(message)};
}

}  // namespace pal::probe_tests
