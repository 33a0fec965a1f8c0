// What a page may ask of the shell through the bridge. The program's own commands (names without a
// dot) are open to both windows; every facility call (a dotted name) needs a grant of the calling
// window, and the calls that name a file or an address are further held to a scope. A call from a
// page that is not of the program's own origin is refused whatever it is.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The file fs.readFile may open for `path`: absolute, inside $RESOURCE once ".." and links are
// resolved, and a regular file when it exists. The error is why not (not the refusal text).
std::expected<std::filesystem::path, std::string> readable_file(const BridgeScope& scope, std::string_view path);

// shell.open's rule: an absolute http or https address with a host, no white space or control
// characters.
bool is_openable_address(std::string_view url);

// The whole admission of one call, without running it: origin, grant, and for fs.readFile and
// shell.open their argument. The error is the refusal text.
std::expected<void, std::string> check_call(const BridgeScope& scope, std::string_view window, std::string_view origin,
                                            std::string_view call, const std::optional<std::string>& argument);

}  // namespace tarnwick_desktop::shell::bridge
