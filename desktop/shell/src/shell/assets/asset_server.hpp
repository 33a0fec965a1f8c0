// What the program's own scheme answers for a request path: the asset the path names, or, by the
// fallbacks a single-page front end relies on, "/index.html". Every answer carries the one
// content-security policy.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/shell/src/shell/assets/asset_table.hpp"

namespace tarnwick_desktop::shell::assets {

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::string body;
};

// The key a request path stands for: one trailing "/" removed, percent-decoded ("index.html" when
// that leaves nothing), its components joined by "/" with one leading "/".
std::string asset_key(std::string_view request_path);

// The content type of a key, by its extension.
std::string_view content_type_for(std::string_view key);

// The plain bytes of one entry, or why its stream does not decode to its recorded length.
std::expected<std::string, std::string> decompress(const AssetTable& table, const AssetEntry& entry);

// Serves `request_path` from `table`: the key, then the key with ".html", with "/index.html", and
// last "/index.html" (each fallback logged at DEBUG); 404 when even that is missing, 500 when a
// stream does not decode. `csp` empty sends no policy (the development server's build).
AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view csp);

}  // namespace tarnwick_desktop::shell::assets
