#include "desktop/shell/src/shell/bridge/permissions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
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

bool bridge_is_inside(const std::filesystem::path& root, const std::filesystem::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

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

std::expected<std::filesystem::path, std::string> readable_file(const BridgeScope& scope, std::string_view path) {
  std::filesystem::path asked{std::string(path)};
  if (!asked.is_absolute()) return std::unexpected(std::string("not an absolute path"));
  if (scope.resource_dir.empty()) return std::unexpected(std::string("no resource folder"));
  std::error_code ec;
  // Links and ".." resolved as far as the path exists, so neither can lead out of the folder.
  const auto root = std::filesystem::weakly_canonical(scope.resource_dir, ec);
  if (ec) return std::unexpected("the resource folder cannot be resolved: " + ec.message());
  const auto resolved = std::filesystem::weakly_canonical(asked, ec);
  if (ec) return std::unexpected("the path cannot be resolved: " + ec.message());
  if (!bridge_is_inside(root, resolved)) return std::unexpected(std::string("outside the resource folder"));
  // Only a file is read whole: a folder, a FIFO (whose opening waits for a writer) or a device is
  // not. A path that is not there is left to the read, which says so.
  const auto status = std::filesystem::status(resolved, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    return std::unexpected(std::string("not a regular file"));
  return resolved;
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
  if (call == "fs.readFile" && (!argument || !readable_file(scope, *argument))) return refused();
  if (call == "shell.open" && (!argument || !is_openable_address(*argument))) return refused();
  if (call == "path.resolveResource" && (!argument || !resolve_resource(scope, *argument))) return refused();
  return {};
}

}  // namespace tarnwick_desktop::shell::bridge
