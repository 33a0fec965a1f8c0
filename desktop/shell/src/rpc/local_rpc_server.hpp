// The local RPC server: `Head` and `Pal` on one gRPC listener on 127.0.0.1, at a port the system
// assigns at each start.
//
// The runtime, although it lives in this process, reaches the desktop and the platform layer only
// as a gRPC client of this server. Every call must carry the server's bearer token (made at start,
// handed to the runtime in-process with the port); calls run under a 60-second deadline (see
// rpc/src/server/call_router.hpp for the call handling and what gRPC core answers on its own).
//
// The program binds the port and accepts on it itself, handing each connection to gRPC
// (connection_acceptor.hpp). Only the program's own account may connect: the runtime, the port's
// one client, connects as that account, and the kernel says whose each connection is; another
// account's connection is reset before gRPC reads a byte of it. Of the account's own, at most a
// fixed number are served at once, so that they cannot spend the process's descriptors.
//
// The server has no graceful stop in the program: it serves until the process ends. Its owner may
// still shut it down (tests, the driver) by destroying the RpcSystem.
#pragma once

#include "desktop/shell/src/rpc/head_service.hpp"
#include "desktop/shell/src/shell/app_handle.hpp"
#include "pal/src/rpc/service/pal_service.hpp"
#include "rpc/src/server/method_table.hpp"

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace grpc {
class Server;
}
namespace tarnwick_rpc::server {
class CallRouter;
}

namespace tarnwick_desktop::rpc {

class ConnectionAcceptor;

// Where the runtime reaches the local RPC server: 127.0.0.1 at `port`, each call carrying `token`.
struct RpcEndpoint {
  std::uint16_t port = 0;
  std::string token;  // a secret: never log or show it
};

// A process-wide cell written at most once: the first writer wins and later writes change nothing.
class PortCell {
 public:
  // Whether this call stored the port and the bearer token.
  bool set(std::uint16_t port, std::string token = {});
  std::optional<std::uint16_t> get() const;
  std::optional<RpcEndpoint> endpoint() const;

 private:
  std::atomic<bool> claimed_{false};
  std::atomic<bool> set_{false};
  RpcEndpoint value_;
};

// The port and bearer token of the local RPC server, for the runtime launcher.
extern PortCell RPC_PORT;

struct LocalRpcSettings {
  // The longest one call may take before it is cancelled ("Timeout expired").
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  // The most connections the port holds at once; one more is closed as it comes.
  std::size_t connection_limit = 128;

  // TARNWICK_RPC_REQUEST_TIMEOUT_SECS (whole seconds, 1 to 3600; default 60).
  static LocalRpcSettings from_environment();
};

class RpcSystem {
 public:
  // `handlers` runs the operations of both services (the desktop's asynchronous runtime); `pal`
  // is the one platform service, with its pool for blocking work; `token` is made once per start
  // (tarnwick_rpc::server::make_bearer_token), tests pass a known one. `extra_services` are served
  // beside the two (test tools only).
  RpcSystem(asio::any_io_executor handlers, std::shared_ptr<const pal::rpc::service::PalService> pal,
            std::string token, LocalRpcSettings settings,
            std::vector<tarnwick_rpc::server::ServiceTable> extra_services = {});
  ~RpcSystem();
  RpcSystem(const RpcSystem&) = delete;
  RpcSystem& operator=(const RpcSystem&) = delete;

  // Binds 127.0.0.1 on a port the system assigns (backlog 128), records it with the token in
  // RPC_PORT (unless already set), logs "Starting RPC server at 127.0.0.1:<port>", makes the
  // HeadService and serves the connections it accepts.
  // Fails with the text of the step that failed.
  std::expected<void, std::string> start(AppHandle app);

  // The port this server listens on (0 before start).
  std::uint16_t port() const { return port_; }
  // The bearer token, for the runtime launcher to hand to the runtime with the port. A secret:
  // never log or show it.
  const std::string& token() const { return token_; }

 private:
  asio::any_io_executor handlers_;
  std::shared_ptr<const pal::rpc::service::PalService> pal_;
  std::string token_;
  LocalRpcSettings settings_;
  std::vector<tarnwick_rpc::server::ServiceTable> extra_services_;
  std::unique_ptr<tarnwick_rpc::server::CallRouter> router_;
  std::unique_ptr<grpc::Server> server_;
  // Destroyed before the server is shut down, so nothing is handed to a server that has stopped.
  std::unique_ptr<ConnectionAcceptor> acceptor_;
  std::uint16_t port_ = 0;
};

// Routes gRPC core's own log lines into our log events (target "grpc"), once per process.
void route_grpc_logs();

}  // namespace tarnwick_desktop::rpc
