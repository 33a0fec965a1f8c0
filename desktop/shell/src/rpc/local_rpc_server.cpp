/*
 * Starts the local RPC server. It builds the Head, Pal and extra service tables into one
 * CallRouter, binds a loopback listener, and checks that peer ownership and connection counting
 * work on this kernel. It then builds a gRPC server with no listening port of its own and lets a
 * ConnectionAcceptor hand it each accepted descriptor. PortCell publishes the first port and token
 * written in the process. Failures before the acceptor exists close the listening descriptor
 * themselves.
 */
#include "desktop/shell/src/rpc/local_rpc_server.hpp"

#include "desktop/shell/src/rpc/connection_acceptor.hpp"
#include "desktop/shell/src/rpc/head_server.hpp"
#include "desktop/shell/src/rpc/port_connections.hpp"
#include "pal/src/rpc/server/pal_server.hpp"
#include "rpc/src/server/call_router.hpp"
#include "runtime/src/utils/log.hpp"

#include <grpc/support/log.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tarnwick_desktop::rpc {
namespace {

constexpr const char* server_log_target = "tarnwick_desktop::rpc";
constexpr int listen_backlog = 128;

// Maps gRPC severities onto our levels; a severity not listed stays Info, and a null message or
// file is logged as an empty string.
void grpc_log_line(gpr_log_func_args* args) {
  tarnwick::log::Level level = tarnwick::log::Level::Info;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG: level = tarnwick::log::Level::Debug; break;
    case GPR_LOG_SEVERITY_INFO: level = tarnwick::log::Level::Info; break;
    case GPR_LOG_SEVERITY_ERROR: level = tarnwick::log::Level::Error; break;
  }
  tarnwick::log::log(level, "grpc", args->message ? args->message : "",
                     {{"file", args->file ? args->file : ""}, {"line", std::to_string(args->line)}});
}

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};

// 127.0.0.1 at a port the system assigns, listening with a backlog of 128, non-blocking.
std::expected<Listener, std::string> listen_on_loopback() {
  // Non-blocking, because the acceptor reads this descriptor; close-on-exec keeps it out of child
  // processes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("Failed to bind the RPC server to 127.0.0.1: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // Port 0 asks the system to choose a port, and getsockname reads back the one it chose, for
  // example 0 in and 41523 out.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, listen_backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is saved before close, which may overwrite it.
    const int code = errno;
    ::close(fd);
    return std::unexpected(std::string("Failed to bind the RPC server to 127.0.0.1: ") + std::strerror(code));
  }
  return Listener{fd, ntohs(address.sin_port)};
}

}  // namespace

PortCell RPC_PORT;

// If two writers race, only the one whose exchange finds claimed_ false writes value_. set_ is
// released only after that write, so a reader that sees it true also sees the whole endpoint. A
// reader that comes while the winner is still writing gets nullopt.
bool PortCell::set(std::uint16_t port, std::string token) {
  // Fast path: once the cell is set, no claim is attempted.
  if (set_.load(std::memory_order_acquire)) return false;
  if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
  value_ = RpcEndpoint{port, std::move(token)};
  set_.store(true, std::memory_order_release);
  return true;
}

std::optional<std::uint16_t> PortCell::get() const {
  if (!set_.load(std::memory_order_acquire)) return std::nullopt;
  return value_.port;
}

std::optional<RpcEndpoint> PortCell::endpoint() const {
  if (!set_.load(std::memory_order_acquire)) return std::nullopt;
  return value_;
}

LocalRpcSettings LocalRpcSettings::from_environment() {
  LocalRpcSettings settings;
  if (const char* text = std::getenv("TARNWICK_RPC_REQUEST_TIMEOUT_SECS")) {
    unsigned value = 0;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    // For example, "90" gives 90 seconds. "90s" stops the parse before the end, and "0" and "4000"
    // are out of range, so each of these keeps 60 seconds and logs a warning.
    if (ec == std::errc{} && ptr == end && value >= 1 && value <= 3600) {
      settings.request_timeout = std::chrono::seconds(value);
    } else {
      tarnwick::log::warn(server_log_target, "Ignoring an invalid TARNWICK_RPC_REQUEST_TIMEOUT_SECS",
                          {{"value", text}, {"default", "60"}});
    }
  }
  return settings;
}

void route_grpc_logs() {
  static std::once_flag once;
  // call_once installs the hook once, even when several RpcSystems start in one process.
  std::call_once(once, [] { gpr_set_log_function(grpc_log_line); });
}

RpcSystem::RpcSystem(asio::any_io_executor handlers,
                     std::shared_ptr<const pal::rpc::service::PalService> pal, std::string token,
                     LocalRpcSettings settings,
                     std::vector<tarnwick_rpc::server::ServiceTable> extra_services)
    : handlers_(std::move(handlers)),
      pal_(std::move(pal)),
      token_(std::move(token)),
      settings_(settings),
      extra_services_(std::move(extra_services)) {}

RpcSystem::~RpcSystem() {
  acceptor_.reset();
  // A deadline of now means calls still running are cancelled rather than awaited.
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

std::expected<void, std::string> RpcSystem::start(AppHandle app) {
  if (token_.empty()) return std::unexpected(std::string("The RPC server needs a bearer token"));
  route_grpc_logs();

  auto head = std::make_shared<const HeadService>(HeadService::create(std::move(app), pal_->blocking()));
  std::vector<tarnwick_rpc::server::ServiceTable> services;
  services.push_back(head_service_table(head));
  services.push_back(pal::rpc::server::pal_service_table(pal_));
  // The extra tables are moved out and the member is cleared, so a second start would serve only
  // Head and Pal.
  for (auto& extra : extra_services_) services.push_back(std::move(extra));
  extra_services_.clear();
  router_ = std::make_unique<tarnwick_rpc::server::CallRouter>(std::move(services),
                                     tarnwick_rpc::server::RouterSettings{token_, settings_.request_timeout},
                                     handlers_);

  auto listener = listen_on_loopback();
  if (!listener) return std::unexpected(listener.error());
  // Both probes use the bound port, so they must come after listen_on_loopback.
  auto peers = PeerOwners::open(listener->port);
  if (!peers) {
    ::close(listener->fd);
    return std::unexpected("Cannot tell whose the RPC port's connections are: " + peers.error());
  }
  auto connections = PortConnections::open(listener->port);
  if (!connections) {
    ::close(listener->fd);
    return std::unexpected("Cannot count the RPC port's connections: " + connections.error());
  }
  // Asked once now, so that a kernel without socket diagnostics stops the start, not every call.
  if (auto counted = connections->count(); !counted) {
    ::close(listener->fd);
    return std::unexpected("Cannot count the RPC port's connections: " + counted.error());
  }

  // No listening port of gRPC's own: every connection comes through the acceptor.
  grpc::ServerBuilder builder;
  // One byte over the largest request we accept, so that our own check answers a message that is
  // one byte too large, and nothing larger is ever buffered.
  builder.SetMaxReceiveMessageSize(static_cast<int>(tarnwick_rpc::server::max_request_message_bytes + 1));
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  // No HTTP/2 keep-alive pings; connections live as long as their clients keep them.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  builder.RegisterCallbackGenericService(router_.get());
  server_ = builder.BuildAndStart();
  if (!server_) {
    ::close(listener->fd);
    return std::unexpected(std::string("Failed to start the RPC server"));
  }
  port_ = listener->port;
  // The result is not checked: if the cell was already set, it keeps the earlier endpoint while
  // port() reports this one.
  RPC_PORT.set(port_, token_);
  tarnwick::log::info(server_log_target, "Starting RPC server at 127.0.0.1:" + std::to_string(port_));

  AcceptSettings accept;
  accept.connection_limit = settings_.connection_limit;
  grpc::Server* server = server_.get();
  acceptor_ = std::make_unique<ConnectionAcceptor>(listener->fd, std::move(*peers), std::move(*connections), accept,
                                                   [server](int connection) { grpc::AddInsecureChannelFromFd(server, connection); });
  if (auto accepting = acceptor_->start(); !accepting) {
    // The acceptor goes first, then the server is shut down and released. On this failure server_
    // is left null, but port_ and RPC_PORT already hold the port.
    acceptor_.reset();
    server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
    return std::unexpected("Failed to start the RPC server: " + accepting.error());
  }
  return {};
}

}  // namespace tarnwick_desktop::rpc
