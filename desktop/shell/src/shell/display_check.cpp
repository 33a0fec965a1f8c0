#include "desktop/shell/src/shell/display_check.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

namespace tarnwick_desktop::shell {
namespace {

// The display number of a DISPLAY served on this machine's X socket (":N", ":N.S", "unix:N",
// "unix/:N"); none for any other form.
std::optional<std::string> local_display_number(std::string_view display) {
  if (display.starts_with("unix/")) display.remove_prefix(5);
  const auto colon = display.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return std::nullopt;
  auto number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(number);
}

enum class Reach { Accepted, Refused, Unknown };

// One connection attempt to a Unix socket address; closed again at once (the server sees a client
// that leaves before its greeting).
Reach reach(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof(address.sun_path)) return Reach::Unknown;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Reach::Unknown;
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  const int error = errno;
  ::close(fd);
  if (connected == 0) return Reach::Accepted;
  return error == ECONNREFUSED || error == ENOENT || error == ENOTDIR ? Reach::Refused : Reach::Unknown;
}

}  // namespace

std::expected<void, std::string> check_display(const char* gdk_backend, const char* display) {
  // The program asks GDK for X11 unless the user chose otherwise; another choice is GTK's to judge.
  if (gdk_backend && std::string_view(gdk_backend) != "x11") return {};
  if (!display || !*display) return std::unexpected(std::string("DISPLAY is not set"));
  const auto number = local_display_number(display);
  if (!number) return {};
  // X servers on Linux listen on an abstract socket and on a file of the same name.
  const std::string path = "/tmp/.X11-unix/X" + *number;
  const Reach abstract = reach(path, true);
  if (abstract != Reach::Refused) return {};
  if (reach(path, false) != Reach::Refused) return {};
  return std::unexpected("cannot open display " + std::string(display));
}

}  // namespace tarnwick_desktop::shell
