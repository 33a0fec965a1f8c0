#include "desktop/vornhelm/src/server/server.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "desktop/vornhelm/src/models/os_error.hpp"
#include "desktop/vornhelm/src/server/dispatch.hpp"
#include "desktop/vornhelm/src/server/log_capture.hpp"
#include "runtime/src/utils/log.hpp"

namespace vornhelm::server {

using models::Nothing;
using models::os_error_text;
using models::VornhelmError;
using models::VornhelmResult;

namespace {

constexpr std::string_view kServerTarget = "vornhelm::server::platforms::windows::server";
constexpr std::string_view kRejected = "Connection rejected";
using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

VornhelmResult<Nothing> write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready == 0) return std::unexpected(VornhelmError::unexpected("Error writing to client pipe: timed out"));
    if (ready < 0 && errno == EINTR) continue;
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return std::unexpected(VornhelmError::unexpected("Error writing to client pipe: write zero"));
    } else if (errno != EAGAIN && errno != EINTR) {
      return std::unexpected(VornhelmError::unexpected("Error writing to client pipe: " + os_error_text(errno)));
    }
  }
  return Nothing{};
}

// The request: everything up to the client's half-close, at most one byte more than the limit so
// that an over-size request is answered as such.
VornhelmResult<std::string> read_request_text(int fd, Clock::time_point deadline) {
  std::string text;
  char buffer[65536];
  while (text.size() <= kMaxRequestSize) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready == 0) return std::unexpected(VornhelmError::unexpected("Error reading from client pipe: the client sent no complete request in time"));
    if (ready < 0 && errno == EINTR) continue;
    std::size_t want = std::min(sizeof buffer, kMaxRequestSize + 1 - text.size());
    ssize_t n = ::recv(fd, buffer, want, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::unexpected(VornhelmError::unexpected("Error reading from client pipe: " + os_error_text(errno)));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 && c >= 0xc2 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 && c <= 0xf4 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return i;
    std::uint32_t cp = len == 1 ? c : c & (0xff >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return i;
      cp = cp << 6 | (b & 0x3f);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp < 0xe000))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) return i;
    i += len;
  }
  return std::nullopt;
}

std::optional<std::string> resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

VornhelmResult<int> create_socket(const std::string& path) {
  std::printf("Creating named pipe server with name: %s\n", path.c_str());
  std::fflush(stdout);
  auto fail = [](int e) { return std::unexpected(VornhelmError::unexpected("Error creating server: " + os_error_text(e))); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A socket file left by a service that is gone is removed; one that still answers is another
  // service's, and is left alone.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(EEXIST);
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int r = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int e = errno;
    ::close(probe);
    if (r == 0) return fail(EADDRINUSE);
    if (e != ECONNREFUSED) return fail(e);
    ::unlink(path.c_str());
  }
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  // The socket is bound and made listening under a name of its own, then moved into place: a
  // client that finds the file finds it listening, never refusing between bind and listen.
  const std::string staged = fmt::format("{}.{}", path, ::getpid());
  sockaddr_un staged_addr = addr;
  const bool stage = staged.size() < sizeof staged_addr.sun_path;
  if (stage) {
    std::memcpy(staged_addr.sun_path, staged.data(), staged.size() + 1);
    ::unlink(staged.c_str());
  }
  const std::string& bound = stage ? staged : path;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(stage ? &staged_addr : &addr), sizeof addr) != 0 ||
      ::chmod(bound.c_str(), 0666) != 0 || ::listen(fd, 16) != 0 ||
      (stage && ::rename(staged.c_str(), path.c_str()) != 0)) {
    int e = errno;
    ::close(fd);
    if (stage) ::unlink(staged.c_str());
    return fail(e);
  }
  return fd;
}

}  // namespace

VornhelmResult<Nothing> verify_client(int connection, const ServerSettings& settings) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(VornhelmError::unexpected("Failed to get client process ID: " + os_error_text(errno)));
  char exe[PATH_MAX] = {};
  std::string link = fmt::format("/proc/{}/exe", cred.pid);
  ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
  if (n < 0) return std::unexpected(VornhelmError::unexpected("Failed to query process image name: " + os_error_text(errno)));
  std::string path(exe, static_cast<std::size_t>(n));
  std::string name = path.substr(path.rfind('/') + 1);
  auto refused = [&](std::string_view why) {
    return std::unexpected(VornhelmError::not_allowed(fmt::format("Client process {} ({}) is not allowed to connect{}", name, cred.pid, why)));
  };
  auto resolved = resolve(link);
  bool allowed = false;
  if (resolved)
    for (const auto& candidate : settings.allowed_clients)
      if (auto c = resolve(candidate); c && *c == *resolved) allowed = true;
  if (!allowed) return refused(".");
  if (::geteuid() == 0) {
    struct stat st{};
    if (::stat(resolved->c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
      return refused(": its executable is not owned by root or is writable by others.");
  }
  tarnwick::log::trace(kServerTarget, fmt::format("Client process {} ({}) is allowed to connect.", name, cred.pid));
  return Nothing{};
}

void Server::handle_client(int connection) {
  // Declared before the connection, so released after it has closed: the client has the whole
  // reply before a trace's channel starts closing.
  handlers::AfterReply after_reply;
  Fd conn(connection);
  logging::ConnectionCapture capture;
  const auto deadline = Clock::now() + settings_.request_timeout;
  auto fail = [](const VornhelmError& e) { tarnwick::log::warn(kServerTarget, "Client connection failed: " + e.display()); };
  auto verified = verify_client(conn.fd, settings_);
  if (!verified) {
    if (verified.error().kind != VornhelmError::Kind::NotAllowed) return fail(verified.error());
    tarnwick::log::warn(kServerTarget, "Client connection rejected: " + verified.error().display());
    if (auto w = write_all(conn.fd, kRejected, deadline); !w) fail(w.error());
    return;
  }
  auto text = read_request_text(conn.fd, deadline);
  if (!text) return fail(text.error());
  if (auto bad = first_invalid_utf8(*text))
    return fail(VornhelmError::unexpected(fmt::format("Could not decode message: invalid utf-8 sequence from index {}", *bad)));
  std::string reply = handle_request(services_, *text, after_reply);
  // The reply may be a large capture archive: its own, longer bound.
  if (auto w = write_all(conn.fd, reply, Clock::now() + std::chrono::minutes(5)); !w) fail(w.error());
}

VornhelmResult<Nothing> Server::run(int stop_fd) {
  auto listener = create_socket(settings_.socket_path);
  if (!listener) return std::unexpected(std::move(listener.error()));
  Fd listen_fd(*listener);
  logging::init();
  tarnwick::log::info(kServerTarget, "Waiting for client to connect...");
  for (;;) {
    pollfd fds[2] = {{listen_fd.fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(VornhelmError::operational("Error connecting client: " + os_error_text(errno)));
    }
    if (fds[1].revents) {
      std::printf("Shutdown signal received, stopping server...\n");
      std::fflush(stdout);
      break;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(listen_fd.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
        tarnwick::log::warn(kServerTarget, "Client connection failed: " + os_error_text(errno));
      continue;
    }
    handle_client(conn);
  }
  ::unlink(settings_.socket_path.c_str());
  return Nothing{};
}

}  // namespace vornhelm::server
