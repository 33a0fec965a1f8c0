/*
 * Makes one process per user the running instance. The first process to take an exclusive flock on
 * <app_id>.lock, in a folder only this user can use, binds <app_id>.sock. A later start sends its
 * working folder and arguments there and waits for a one-byte acknowledgement. acquire() does
 * either the locking or the hand-over. serve() then moves the listening socket into an asio
 * acceptor, whose coroutine spawns a reader for each connection. Each reader checks the peer's
 * user, reads to end of stream within a time limit, acknowledges and calls the callback. The
 * destructor closes the acceptor on its executor and removes the socket file.
 */
#include "desktop/shell/src/shell/single_instance.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop {
namespace {

constexpr std::string_view single_instance_log_target = "tarnwick_desktop::shell::single_instance";
// A hand-over is a few paths and arguments; anything larger is not a start of this program.
constexpr std::size_t kMaxHandOverBytes = 1 << 20;
// The single byte the running instance writes back once it has decoded a start.
constexpr char kHandOverAck = 'K';
// Bounds the whole read of one connection, so a client that never finishes sending cannot hold its
// reader forever.
constexpr auto kHandOverReadLimit = std::chrono::seconds(5);

std::string errno_text(std::string_view what) {
  std::string text(what);
  text.append(": ").append(std::strerror(errno));
  return text;
}

// Owns one descriptor, with -1 meaning none. It is move-only, closes on reset() or destruction,
// and release() hands the descriptor out without closing it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// cwd NUL arg0 NUL arg1 NUL ...: arguments and paths never hold a NUL byte.
std::string encode_start(const StartRequest& start) {
  // For example, cwd "/home" and args {"app", "-x"} encode as "/home\0app\0-x\0".
  std::string out = start.cwd;
  out.push_back('\0');
  for (const auto& a : start.args) out.append(a).push_back('\0');
  return out;
}

std::optional<StartRequest> decode_start(std::string_view bytes) {
  // The encoding always ends in NUL; requiring it guarantees that find() below never returns npos.
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  StartRequest start;
  bool first = true;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto end = bytes.find('\0', at);
    // Consecutive NULs give empty parts, and "\0" alone decodes to an empty cwd with no arguments.
    std::string part(bytes.substr(at, end - at));
    if (first) start.cwd = std::move(part);
    else start.args.push_back(std::move(part));
    first = false;
    at = end + 1;
  }
  return start;
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path plus its terminating NUL must fit in sun_path, or it would be cut short.
  if (text.size() >= sizeof(addr.sun_path)) return std::unexpected("the socket path is too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The folder must be this user's alone: whoever can write there could take the lock or answer in
// place of the running instance.
std::expected<void, std::string> check_folder(const std::filesystem::path& dir, bool create) {
  // EEXIST is accepted, because the checks below then vet the folder that is already there.
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("cannot create " + dir.string()));
  struct stat st {};
  // lstat, not stat, so a symbolic link in place of the folder fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("cannot use " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  // Any group or other permission bit is refused, as is a folder owned by another user.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(dir.string() + " must belong to this user and be closed to others");
  return {};
}

// Sends the start and waits for the running instance's acknowledgement, so that a start is only
// reported handed over once it was received.
std::expected<void, std::string> hand_over(const sockaddr_un& addr, const std::string& message,
                                           std::chrono::steady_clock::time_point deadline) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno_text("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return std::unexpected(errno_text("connect"));
  std::size_t sent = 0;
  while (sent < message.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error rather than a SIGPIPE.
    const auto n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("send"));
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  for (;;) {
    // The time left is recomputed on each pass, so retries after EINTR never run past the
    // deadline. Shutting the write side above gives the reader its end of stream.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("no acknowledgement in time");
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::unexpected("no acknowledgement in time");
    char ack = 0;
    const auto n = ::recv(fd.get(), &ack, 1, 0);
    // Any other byte, end of stream or a read error counts as the running instance closing the
    // connection.
    if (n == 1 && ack == kHandOverAck) return {};
    if (n < 0 && errno == EINTR) continue;
    return std::unexpected("the running instance closed the connection");
  }
}

}  // namespace

SingleInstanceSettings SingleInstanceSettings::from_environment(std::string app_id) {
  SingleInstanceSettings s;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute XDG_RUNTIME_DIR is used; otherwise /tmp/<app_id>-<euid> is used, which
  // acquire() creates when missing.
  if (runtime_dir && *runtime_dir == '/') {
    s.runtime_dir = runtime_dir;
  } else {
    s.runtime_dir = std::filesystem::path("/tmp") / (app_id + "-" + std::to_string(::geteuid()));
  }
  s.app_id = std::move(app_id);
  return s;
}

StartRequest current_start() {
  StartRequest start;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Adds a final NUL when the last argument lacks one, so decode_start accepts the bytes.
  if (!all.empty() && all.back() != '\0') all.push_back('\0');
  // The kernel's list holds the arguments only; an empty working directory goes first.
  std::string bytes(1, '\0');
  // Putting an empty working folder first makes decode_start treat every kernel entry as an
  // argument.
  bytes.append(all);
  // If /proc/self/cmdline cannot be read, args stays empty, and restart_in_place refuses to run.
  if (auto decoded = decode_start(bytes)) start.args = std::move(decoded->args);
  std::error_code ec;
  // cwd is empty when the current folder cannot be read.
  start.cwd = std::filesystem::current_path(ec).string();
  return start;
}

// The lock descriptor is held for the instance's whole life. The listener stays valid until
// serve() hands it to the acceptor.
struct SingleInstance::Parts {
  Fd lock;
  Fd listener;
  std::filesystem::path socket_path;
  std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor;
};

SingleInstance::SingleInstance(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;

SingleInstance::~SingleInstance() {
  // A moved-from instance has no parts and cleans up nothing.
  if (!parts_) return;
  if (auto acceptor = parts_->acceptor) {
    // The accept loop runs on the acceptor's executor; close it there.
    asio::post(acceptor->get_executor(), [acceptor] {
      asio::error_code ignored;
      acceptor->close(ignored);
    });
  }
  // Only the instance that bound the socket, still holding the listener or already serving,
  // removes the file.
  if (parts_->listener.get() >= 0 || parts_->acceptor) ::unlink(parts_->socket_path.c_str());
}

std::expected<std::optional<SingleInstance>, std::string> SingleInstance::acquire(const SingleInstanceSettings& settings,
                                                                               const StartRequest& start) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // The session's XDG folder is only checked; any other folder is created with mode 0700 when
  // missing.
  const bool own_folder = !(xdg && settings.runtime_dir == std::filesystem::path(xdg));
  if (auto ok = check_folder(settings.runtime_dir, own_folder); !ok) return std::unexpected(ok.error());
  const auto lock_path = settings.runtime_dir / (settings.app_id + ".lock");
  const auto socket_path = settings.runtime_dir / (settings.app_id + ".sock");
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());

  // One deadline covers every attempt, not each one.
  const auto deadline = std::chrono::steady_clock::now() + settings.handover_timeout;
  const std::string message = encode_start(start);
  std::string last_failure;
  for (;;) {
    // O_NOFOLLOW refuses a symbolic link at the lock path; the file is reopened on each attempt.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return std::unexpected(errno_text("cannot open " + lock_path.string()));
    // LOCK_NB makes the call fail with EWOULDBLOCK at once when another process holds the lock.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // First instance: a socket left by an instance that ended without cleaning up is stale.
      ::unlink(socket_path.c_str());
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (listener.get() < 0) return std::unexpected(errno_text("socket"));
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
        return std::unexpected(errno_text("cannot bind " + socket_path.string()));
      if (::listen(listener.get(), 16) != 0) return std::unexpected(errno_text("listen"));
      auto parts = std::make_unique<Parts>();
      parts->lock = std::move(lock);
      parts->listener = std::move(listener);
      parts->socket_path = socket_path;
      // Connections queue in the backlog of 16 but are not accepted until serve() is called.
      return std::optional<SingleInstance>(SingleInstance(std::move(parts)));
    }
    if (errno != EWOULDBLOCK) return std::unexpected(errno_text("cannot lock " + lock_path.string()));
    // Closed before the hand-over, so this process holds nothing on the lock file while it waits.
    lock.reset();

    auto handed = hand_over(*addr, message, deadline);
    // An empty optional tells the caller the start was handed over.
    if (handed) return std::optional<SingleInstance>();
    last_failure = handed.error();
    // The holder may be between taking the lock and listening, or restarting: try again shortly.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected("the running instance did not take the hand-over: " + last_failure);
    // Retries every 100 ms until the deadline set from handover_timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

namespace {

using asio::experimental::awaitable_operators::operator||;
using Socket = asio::local::stream_protocol::socket;

asio::awaitable<void> read_hand_over(Socket socket, SingleInstance::OnSecondStart on_second_start) {
  ucred peer{};
  socklen_t len = sizeof(peer);
  // SO_PEERCRED gives the connecting process's user. Another user's connection is dropped
  // unacknowledged, so its hand_over reports a closed connection.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    tarnwick::log::warn(single_instance_log_target, "Refused a start hand-over from another user",
                        {{"uid", std::to_string(peer.uid)}});
    co_return;
  }
  std::string bytes;
  asio::steady_timer limit(socket.get_executor(), kHandOverReadLimit);
  auto read_all = [&]() -> asio::awaitable<asio::error_code> {
    asio::error_code ec;
    // With no completion condition, async_read reads until the buffer's limit or an error. End of
    // stream means the sender finished; a message over the limit ends in an error other than eof.
    co_await asio::async_read(socket, asio::dynamic_buffer(bytes, kMaxHandOverBytes),
                              asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  auto read = read_all();
  // The operator|| cancels whichever operation loses; index 0 means the read finished first.
  auto outcome = co_await (std::move(read) || limit.async_wait(asio::use_awaitable));
  std::optional<StartRequest> start;
  // Only a clean end of stream within the time limit leads to a decode.
  if (outcome.index() == 0 && std::get<0>(outcome) == asio::error::eof) start = decode_start(bytes);
  if (!start) {
    tarnwick::log::warn(single_instance_log_target, "Ignored an unreadable start hand-over",
                        {{"bytes", std::to_string(bytes.size())}});
    co_return;
  }
  asio::error_code ignored;
  const char ack = kHandOverAck;
  // A failed write is ignored; the callback runs whether or not the sender saw the
  // acknowledgement.
  co_await asio::async_write(socket, asio::buffer(&ack, 1), asio::redirect_error(asio::use_awaitable, ignored));
  on_second_start(std::move(*start));
}

asio::awaitable<void> accept_hand_overs(std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor,
                                        SingleInstance::OnSecondStart on_second_start) {
  for (;;) {
    asio::error_code ec;
    Socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor, as the destructor does, aborts the pending accept and ends this loop.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      tarnwick::log::warn(single_instance_log_target, "Failed to accept a start hand-over", {{"error", ec.message()}});
      // Pausing after an accept error keeps a lasting error from spinning the loop.
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto handle = read_hand_over(std::move(socket), on_second_start);
    // Each connection is read in its own coroutine, so a slow sender does not delay the next
    // accept.
    asio::co_spawn(acceptor->get_executor(), std::move(handle), asio::detached);
  }
}

}  // namespace

void SingleInstance::serve(asio::any_io_executor executor, OnSecondStart on_second_start) {
  // Does nothing for a moved-from instance or a second call, since the first call releases the
  // listener.
  if (!parts_ || parts_->listener.get() < 0) return;
  parts_->acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(executor);
  asio::error_code ec;
  // The acceptor takes ownership of the descriptor; the Fd no longer closes it.
  parts_->acceptor->assign(asio::local::stream_protocol(), parts_->listener.release(), ec);
  if (ec) {
    tarnwick::log::error(single_instance_log_target, "Failed to listen for second starts", {{"error", ec.message()}});
    return;
  }
  auto loop = accept_hand_overs(parts_->acceptor, std::move(on_second_start));
  asio::co_spawn(executor, std::move(loop), asio::detached);
}

}  // namespace tarnwick_desktop
