#include "desktop/shell/src/shell/bridge/permissions.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <utility>

namespace tarnwick_desktop::shell::bridge {
namespace {

// Exactly what each page uses of the shell; nothing else is granted.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> bridge_grants{{
    {"main", "window.hide"},
    {"main", "window.setSize"},
    {"main", "window.show"},
    {"main", "window.setFocus"},
    {"main", "app.getVersion"},
    {"main", "event.listen"},
    {"main", "event.unlisten"},
    {"main", "event.emit"},
    {"about", "window.hide"},
    {"about", "window.setSize"},
    {"about", "app.getVersion"},
    {"about", "path.resolveResource"},
    {"about", "fs.readFile"},
    {"about", "shell.open"},
}};

std::string bridge_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The folder itself, without a trailing separator.
std::filesystem::path bridge_folder(const std::filesystem::path& folder) {
  std::filesystem::path normal = folder.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// What `asked` names below `root`, component by component as written ("." when it is the folder
// itself); nothing when `asked` does not start with `root`.
std::optional<std::filesystem::path> bridge_below(const std::filesystem::path& root, const std::filesystem::path& asked) {
  auto a = asked.begin();
  for (const auto& part : root) {
    if (a == asked.end() || *a != part) return std::nullopt;
    ++a;
  }
  std::filesystem::path rest;
  for (; a != asked.end(); ++a) rest /= *a;
  if (rest.empty()) rest = ".";
  return rest;
}

struct BridgeFd {
  int fd;
  ~BridgeFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string refusal(std::string_view call, std::string_view window) {
  return std::string(call) + " not allowed on window " + std::string(window);
}

std::string origin_of(std::string_view uri) {
  const auto colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = uri.substr(0, colon);
  for (char c : scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {};
  std::string_view rest = uri.substr(colon + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Credentials are no part of an origin.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return {};
  return bridge_lower(scheme) + "://" + bridge_lower(authority);
}

bool is_granted(std::string_view window, std::string_view call) {
  return std::find(bridge_grants.begin(), bridge_grants.end(), std::pair{window, call}) != bridge_grants.end();
}

std::expected<std::filesystem::path, std::string> resolve_resource(const BridgeScope& scope, std::string_view relative) {
  std::filesystem::path rel{std::string(relative)};
  if (rel.is_absolute()) return std::unexpected(std::string("not a path relative to the resource folder"));
  return (scope.resource_dir / rel).lexically_normal();
}

ResourceFile::~ResourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ResourceFile, ResourceFileFault> open_readable_file(const BridgeScope& scope, std::string_view path) {
  const auto refused = std::unexpected(ResourceFileFault::Refused);
  const std::filesystem::path asked{std::string(path)};
  if (!asked.is_absolute() || scope.resource_dir.empty()) return refused;
  // The folder as configured (what path.resolveResource answers), or as it resolves.
  std::filesystem::path root = bridge_folder(scope.resource_dir);
  std::optional<std::filesystem::path> rest = bridge_below(root, asked);
  if (!rest) {
    std::error_code ec;
    root = bridge_folder(std::filesystem::canonical(root, ec));
    if (!ec) rest = bridge_below(root, asked);
  }
  if (!rest) return refused;
  // Refused on its text too, so a way out is refused whether or not what it passes through exists.
  if (const auto normal = rest->lexically_normal(); !normal.empty() && *normal.begin() == "..") return refused;

  const BridgeFd folder{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) return refused;
  // Without waiting, so a FIFO cannot hold the caller until a writer comes.
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  // EAGAIN: a rename elsewhere raced a ".." of the lookup; the kernel asks for another try.
  for (int tries = 0; tries < 16; ++tries) {
    fd = ::syscall(SYS_openat2, folder.fd, rest->c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  if (fd < 0) {
    // EXDEV: out of the folder, or an absolute link. ELOOP, ENOTDIR: a path that does not resolve.
    // ENXIO: a socket. Anything else (ENOSYS among them: no unchecked open instead) is a failed read.
    if (errno == EXDEV || errno == ELOOP || errno == ENOTDIR || errno == ENXIO) return refused;
    return std::unexpected(ResourceFileFault::Unreadable);
  }
  BridgeFd opened{static_cast<int>(fd)};
  struct stat status {};
  if (::fstat(opened.fd, &status) != 0) return std::unexpected(ResourceFileFault::Unreadable);
  // Only a file is read whole: a folder, a FIFO or a device is not.
  if (!S_ISREG(status.st_mode)) return refused;
  if (status.st_size > kReadFileMaxBytes) return std::unexpected(ResourceFileFault::TooLarge);
  return ResourceFile(std::exchange(opened.fd, -1), status.st_size);
}

bool is_openable_address(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = bridge_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // A host, not only a port.
  return !authority.empty() && authority.front() != ':';
}

std::expected<void, std::string> check_call(const BridgeScope& scope, std::string_view window, std::string_view origin,
                                            std::string_view call, const std::optional<std::string>& argument) {
  const auto refused = [&] { return std::unexpected(refusal(call, window)); };
  if (window != "main" && window != "about") return refused();
  if (origin_of(std::string(origin) + "/") != origin_of(scope.own_origin + "/")) return refused();
  // The program's own commands: the dispatcher answers an unknown one.
  if (call.find('.') == std::string_view::npos) return {};
  if (!is_granted(window, call)) return refused();
  if (call == "fs.readFile") {
    if (!argument) return refused();
    // Admitted unless the path itself is refused: a file too large or not there is the read's to say.
    if (auto file = open_readable_file(scope, *argument); !file && file.error() == ResourceFileFault::Refused) return refused();
  }
  if (call == "shell.open" && (!argument || !is_openable_address(*argument))) return refused();
  if (call == "path.resolveResource" && (!argument || !resolve_resource(scope, *argument))) return refused();
  return {};
}

}  // namespace tarnwick_desktop::shell::bridge
