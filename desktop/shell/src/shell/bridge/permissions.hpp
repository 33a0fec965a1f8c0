// What a page may ask of the shell through the bridge. The program's own commands (names without a
// dot) are open to both windows; every facility call (a dotted name) needs a grant of the calling
// window, and the calls that name a file or an address are further held to a scope. A call from a
// page that is not of the program's own origin is refused whatever it is.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick_desktop::shell::bridge {

// The origin of the embedded front end.
inline constexpr std::string_view kOwnOrigin = "zeruz://localhost";

struct BridgeScope {
  std::string own_origin = std::string(kOwnOrigin);  // the development server's under that build
  std::filesystem::path resource_dir;                // $RESOURCE
};

// "<call> not allowed on window <label>": the one refusal text.
std::string refusal(std::string_view call, std::string_view window);

// "scheme://host[:port]" of an address, scheme and host lower-cased; empty when it has none.
std::string origin_of(std::string_view uri);

// Whether `window` holds a grant for the facility call `call` (a dotted name).
bool is_granted(std::string_view window, std::string_view call);

// The file `relative` names in $RESOURCE (not checked for existence); refused when it is absolute.
std::expected<std::filesystem::path, std::string> resolve_resource(const BridgeScope& scope, std::string_view relative);

// The most fs.readFile reads of one file.
inline constexpr std::int64_t kReadFileMaxBytes = 8 * 1024 * 1024;

// Why fs.readFile has no file to read: the path is refused (outside $RESOURCE, through an absolute
// link, or not a regular file), the file is larger than kReadFileMaxBytes, or it cannot be opened
// (not there, no permission, a kernel without openat2).
enum class ResourceFileFault { Refused, TooLarge, Unreadable };

// A regular file of $RESOURCE, open for reading, closed when dropped.
class ResourceFile {
 public:
  ResourceFile(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  ResourceFile(ResourceFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  ResourceFile& operator=(ResourceFile&&) = delete;
  ~ResourceFile();
  int fd() const { return fd_; }
  std::int64_t size() const { return size_; }  // when it was opened

 private:
  int fd_;
  std::int64_t size_;
};

// Opens the file fs.readFile reads for `path`, an absolute path in $RESOURCE. The rest of the path
// below $RESOURCE is resolved by the kernel beneath the opened folder, so no link, whenever it was
// put in place, leads out of it: a relative link that stays inside is followed, an absolute link is
// refused (even one pointing inside), as is any way out through "..".
std::expected<ResourceFile, ResourceFileFault> open_readable_file(const BridgeScope& scope, std::string_view path);

// shell.open's rule: an absolute http or https address with a host, no white space or control
// characters.
bool is_openable_address(std::string_view url);

// The whole admission of one call, without running it: origin, grant, and for fs.readFile and
// shell.open their argument. The error is the refusal text.
std::expected<void, std::string> check_call(const BridgeScope& scope, std::string_view window, std::string_view origin,
                                            std::string_view call, const std::optional<std::string>& argument);

}  // namespace tarnwick_desktop::shell::bridge
