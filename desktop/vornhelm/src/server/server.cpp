#include "desktop/vornhelm/src/server/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "desktop/vornhelm/src/models/os_error.hpp"
#include "desktop/vornhelm/src/server/dispatch.hpp"
#include "desktop/vornhelm/src/server/folder_walk.hpp"
#include "desktop/vornhelm/src/server/log_capture.hpp"
#include "desktop/vornhelm/src/server/peer_process.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/memory_release.hpp"
#include "runtime/src/utils/printable.hpp"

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
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = tarnwick::utils::utf8_sequence_length(s, i);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

// The connecting process's supplementary groups, as they were at connect.
std::expected<std::vector<gid_t>, int> peer_groups(int connection) {
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE || len / sizeof(gid_t) <= groups.size()) return std::unexpected(errno);
    groups.resize(len / sizeof(gid_t));
  }
}

// Whether the process that connected still runs: an error (ESRCH) once it has ended. A kernel
// without SO_PEERPIDFD (before 6.5) cannot tell, and the check passes.
std::expected<void, int> peer_still_running(int connection) {
#ifndef SO_PEERPIDFD
  constexpr int SO_PEERPIDFD = 77;
#endif
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) {
    if (errno == ENOPROTOOPT) return {};
    return std::unexpected(errno);
  }
  Fd owned(pidfd);
  // Signal 0 only asks; EPERM (another user's process, and no CAP_KILL) still means it runs.
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0 && errno != EPERM) return std::unexpected(errno);
  return {};
}

std::optional<std::string> resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

VornhelmResult<int> create_socket(const std::string& path, std::optional<gid_t> group) {
  std::printf("Creating named pipe server with name: %s\n", path.c_str());
  std::fflush(stdout);
  auto fail = [](int e) { return std::unexpected(VornhelmError::unexpected("Error creating server: " + os_error_text(e))); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  const std::filesystem::path socket_path(path);
  const std::string name = socket_path.filename().string();
  if (name.empty()) return fail(EISDIR);
  std::string parent = socket_path.parent_path().empty() ? "." : socket_path.parent_path().string();
  const bool as_root = ::geteuid() == 0;
  if (!as_root) {
    // A service of another user can change only what is its own: its folder is made and found as
    // the path names it, through whatever links the path holds.
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (auto real = std::filesystem::canonical(parent, ec); !ec) parent = real.string();
  }
  // Every name below is looked up in this folder, reached without a link and opened once; and as
  // root only a folder that no other user may change, nor any folder above it, is used, judged
  // before a missing one is made: the socket's file is then root's from bind to rename, and the
  // chown of its staged entry reaches that file and nothing put in its place. (A service of another
  // user can give away nothing that is not its own.)
  folders::Walked reached = folders::reach(parent, as_root);
  if (reached.fault == folders::Fault::Unresolved) return fail(reached.error);
  if (reached.fault != folders::Fault::None)
    return std::unexpected(VornhelmError::unexpected("Error creating server: its folder " + folders::fault_text(parent, reached)));
  if (auto made = folders::make_missing(reached, 0755); !made) return fail(made.error());
  Fd dir(::openat(reached.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail(errno);
  // A socket file left by a service that is gone is removed; one that still answers is another
  // service's, and is left alone.
  struct stat st{};
  if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(EEXIST);
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int r = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int e = errno;
    ::close(probe);
    if (r == 0) return fail(EADDRINUSE);
    if (e != ECONNREFUSED) return fail(e);
    ::unlinkat(dir.fd, name.c_str(), 0);
  }
  // The socket is bound and made listening under a name of its own, then moved into place: a
  // client that finds the file finds it listening, with its group and mode, never refusing between
  // bind and listen. It is bound through the opened folder (/proc/self/fd/N/NAME).
  const std::string staged = fmt::format(".vornhelm-staged.{}", ::getpid());
  sockaddr_un staged_addr{};
  staged_addr.sun_family = AF_UNIX;
  const std::string bind_path = fmt::format("/proc/self/fd/{}/{}", dir.fd, staged);
  std::memcpy(staged_addr.sun_path, bind_path.data(), bind_path.size() + 1);
  ::unlinkat(dir.fd, staged.c_str(), 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  // The mode is the socket file's from its making (0660 for the group, else 0600): a connect needs
  // write access to the file, so no other account gets in, not even between bind and chown.
  const mode_t previous = ::umask(group ? 0117 : 0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&staged_addr), sizeof staged_addr);
  const int bind_error = errno;
  ::umask(previous);
  auto give_up = [&](int e) {
    ::close(fd);
    if (bound == 0) ::unlinkat(dir.fd, staged.c_str(), 0);
    return fail(e);
  };
  if (bound != 0) return give_up(bind_error);
  // The staged entry, not followed should it be a link. A chown that fails ends the start: the
  // socket is never opened wider instead.
  if (group && ::fchownat(dir.fd, staged.c_str(), static_cast<uid_t>(-1), *group, AT_SYMLINK_NOFOLLOW) != 0) return give_up(errno);
  if (::listen(fd, 16) != 0 || ::renameat(dir.fd, staged.c_str(), dir.fd, name.c_str()) != 0) return give_up(errno);
  return fd;
}

}  // namespace

VornhelmResult<Nothing> verify_client(int connection, const ServerSettings& settings) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(VornhelmError::unexpected("Failed to get client process ID: " + os_error_text(errno)));
  auto process = peer::Process::open(cred.pid);
  if (!process) return std::unexpected(VornhelmError::unexpected("Failed to open process when checking: " + os_error_text(process.error())));
  // Where the kernel has it, the connecting process itself (a pidfd) tells whether /proc/PID, just
  // opened, is still that process and not a later one given the same pid.
  if (auto alive = peer_still_running(connection); !alive)
    return std::unexpected(VornhelmError::unexpected("Failed to open process when checking: " + os_error_text(alive.error())));
  auto status = process->status();
  if (!status) return std::unexpected(VornhelmError::unexpected("Failed to open process when checking: " + os_error_text(status.error())));
  // The executable, read once, through the folder opened above: the name logged, the path judged
  // against the allow-list and the file whose owner and mode are checked all come from this one
  // read, so a client that execs meanwhile is judged and named as the one image read here.
  auto exe = process->executable();
  // The executable's file name; a service that is not root may not read another user's, and then
  // names the process by its command name.
  std::string name = tarnwick::utils::escape_controls(exe ? exe->substr(exe->rfind('/') + 1) : peer::status_name(*status));
  auto refused = [&](std::string_view why) {
    return std::unexpected(VornhelmError::not_allowed(fmt::format("Client process {} ({}) is not allowed to connect{}", name, cred.pid, why)));
  };
  // Who: the kernel's credentials of the connecting process, as they were at connect.
  if (cred.uid != 0 && cred.uid != ::geteuid()) {
    auto groups = peer_groups(connection);
    if (!groups) return std::unexpected(VornhelmError::unexpected("Failed to get client groups: " + os_error_text(groups.error())));
    groups->push_back(cred.gid);
    bool member = false;
    for (gid_t g : *groups)
      if (std::find(settings.allowed_gids.begin(), settings.allowed_gids.end(), g) != settings.allowed_gids.end()) member = true;
    if (!member) return refused(fmt::format(": user {} is not root, the service's user or in an allowed group", cred.uid));
  }
  if (!exe) {
    // A non-dumpable process's executable is readable only with CAP_SYS_PTRACE, which a service
    // that is not root lacks. A client whose user ids are all the service's own is then admitted
    // unchecked (its /proc files being root's show that it is not dumpable): that user can already
    // read and write the service's folders and trace the service itself, so the image check would
    // guard nothing. Every other failure stays an error.
    const uid_t self = ::geteuid();
    const bool own_undumpable = exe.error() == EACCES && self != 0 && cred.uid == self && peer::status_uids_are(*status, self) &&
                                process->owner() == uid_t{0};
    if (!own_undumpable)
      return std::unexpected(VornhelmError::unexpected("Failed to query process image name: " + os_error_text(exe.error())));
    tarnwick::log::trace(kServerTarget, fmt::format("Client process {} ({}) is allowed to connect: it is not dumpable and is of the "
                                                    "service's own user, so its image could not be checked.",
                                                    name, cred.pid));
    return Nothing{};
  }
  auto resolved = resolve(*exe);
  bool allowed = false;
  if (resolved)
    for (const auto& candidate : settings.allowed_clients)
      if (auto c = resolve(candidate); c && *c == *resolved) allowed = true;
  if (!allowed) return refused(".");
  if (::geteuid() == 0) {
    struct stat st{};
    if (::stat(resolved->c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
      return refused(": its executable is not owned by root or is writable by others.");
    // The unmodified program: not traced, and no code of a file that is not root's, or that another
    // account may write (a preloaded or injected library, a replaced window module).
    auto tracer = peer::tracer_pid(*status);
    if (!tracer) return std::unexpected(VornhelmError::unexpected("Failed to open process when checking: its status has no TracerPid"));
    if (*tracer != 0) return refused(fmt::format(": it is traced by process {}", *tracer));
    auto code = process->writable_code();
    if (!code) return std::unexpected(VornhelmError::unexpected("Failed to check the client's mappings: " + code.error()));
    if (*code)
      return refused(fmt::format(": it maps {}, which is not owned by root or is writable by group or others",
                                 tarnwick::utils::escape_controls((*code)->path)));
  }
  tarnwick::log::trace(kServerTarget, fmt::format("Client process {} ({}) is allowed to connect.", name, cred.pid));
  return Nothing{};
}

namespace {

// A large reply (a capture archive of a full buffer is hundreds of megabytes as digits) leaves its
// pages free inside the allocator's arenas; once it has gone out they are handed back, or the
// service would keep its peak for good. The release holds the allocator's locks, which the capture's
// receiver needs for every frame, so how long it took is logged.
struct FreedMemoryRelease {
  bool wanted = false;
  ~FreedMemoryRelease() {
    if (!wanted) return;
    const auto started = std::chrono::steady_clock::now();
    tarnwick::utils::memory::release_free_memory();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    tarnwick::log::debug(kServerTarget, fmt::format("Returned free memory to the system in {} us", took.count()));
  }
};

}  // namespace

void Server::handle_client(int connection) {
  // Declared first, so run last: after the reply has been freed and the connection closed.
  FreedMemoryRelease release;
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
  release.wanted = reply.size() >= tarnwick::utils::memory::ReleaseAfterBurst::large_bytes;
  // The reply may be a large capture archive: its own, longer bound.
  if (auto w = write_all(conn.fd, reply, Clock::now() + std::chrono::minutes(5)); !w) fail(w.error());
}

VornhelmResult<Nothing> Server::run(int stop_fd) {
  // As root the folders the service reads and writes are judged before anything is made, the
  // socket's with its making below, and each request judges the vault and settings folders again
  // by the same walk. A folder that does not exist yet is judged by the deepest of its folders that
  // exists; every other fault, a plain file in the way among them (another account could swap it
  // for a folder of its own), ends the start.
  if (::geteuid() == 0)
    for (const auto& [what, path] : {std::pair<std::string_view, const std::string&>{"the vault folder ", settings_.vault_dir},
                                     {"the machine settings folder ", settings_.machine_settings_dir}}) {
      folders::Walked reached = folders::service_folder(path);
      if (reached.fault != folders::Fault::None)
        return std::unexpected(VornhelmError::unexpected(fmt::format("Error creating server: {}{}", what, folders::fault_text(path, reached))));
    }
  std::optional<gid_t> group;
  if (!settings_.allowed_gids.empty()) group = settings_.allowed_gids.front();
  auto listener = create_socket(settings_.socket_path, group);
  if (!listener) return std::unexpected(std::move(listener.error()));
  Fd listen_fd(*listener);
  logging::init();
  for (const auto& unknown : settings_.unknown_groups)
    tarnwick::log::warn(kServerTarget, fmt::format("Allowed group {} does not exist: it admits nobody", tarnwick::utils::escape_controls(unknown)));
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
