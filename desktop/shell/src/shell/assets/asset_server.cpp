/*
 * Answers a request path from the embedded asset table. asset_key turns the path into a key,
 * serve_asset looks it up through AssetTable::find and falls back to other keys on a miss, and
 * decompress expands the entry's brotli stream to exactly its recorded length. The response takes
 * its content type from the key's extension and carries the content-security policy when one is
 * given.
 */
#include "desktop/shell/src/shell/assets/asset_server.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::shell::assets {
namespace {

constexpr std::string_view asset_log_target = "tarnwick_desktop::shell::assets";

int asset_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hexadecimal digits stays as it is.
std::string asset_percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" needs two characters after it, so "%4" at the end of the text or "%zz" anywhere is
    // copied as typed; "%2F" becomes "/", which asset_key then splits on because decoding comes
    // before splitting.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = asset_hex_value(text[i + 1]);
      const int lo = asset_hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool asset_ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

// Binary search over the key-sorted entries: lower_bound gives the first entry not below `key`,
// which is a match only when its key is equal, so the table's sort order is a precondition.
const AssetEntry* AssetTable::find(std::string_view key) const {
  auto found = std::lower_bound(entries.begin(), entries.end(), key,
                                [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (found == entries.end() || found->key != key) return nullptr;
  return &*found;
}

std::string asset_key(std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = asset_percent_decode(request_path);
  if (path.empty()) path = "index.html";
  // Components as a path has them: empty ones (doubled or leading slashes) and "." are no part of it.
  std::string key;
  // Worked example: "/a//./b%20c/" loses its trailing "/", decodes to "/a//./b c", splits into "",
  // "a", "", "." and "b c", and yields "/a/b c".
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (!part.empty() && part != ".") {
      key.push_back('/');
      key.append(part);
    }
    start = end + 1;
  }
  // Reached only by a nonempty path made of nothing but slashes and dots, such as "//" or "./",
  // which becomes the root key.
  if (key.empty()) key = "/";
  return key;
}

std::string_view content_type_for(std::string_view key) {
  if (asset_ends_with(key, ".html")) return "text/html";
  if (asset_ends_with(key, ".js")) return "text/javascript";
  if (asset_ends_with(key, ".css")) return "text/css";
  if (asset_ends_with(key, ".woff2")) return "font/woff2";
  if (asset_ends_with(key, ".map")) return "application/json";
  return "application/octet-stream";
}

std::expected<std::string, std::string> decompress(const AssetTable& table, const AssetEntry& entry) {
  // The output buffer is exactly the recorded size, so a stream that would produce more cannot
  // fit, and any result but success is refused.
  std::string plain(entry.plain_size, '\0');
  std::size_t decoded = plain.size();
  auto stored = table.stored(entry);
  // One more byte than recorded would show a stream that is longer than its entry says.
  if (entry.plain_size == 0) {
    std::string probe(1, '\0');
    decoded = 1;
    auto result = BrotliDecoderDecompress(stored.size(), stored.data(), &decoded, reinterpret_cast<std::uint8_t*>(probe.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != 0)
      return std::unexpected("the stored stream of " + std::string(entry.key) + " does not decode to its length");
    return std::string();
  }
  auto result = BrotliDecoderDecompress(stored.size(), stored.data(), &decoded, reinterpret_cast<std::uint8_t*>(plain.data()));
  // Both tests are needed: success alone would accept a stream that ends early and leaves the tail
  // of `plain` as zero bytes.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.plain_size)
    return std::unexpected("the stored stream of " + std::string(entry.key) + " does not decode to its length");
  return plain;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path, std::string_view csp) {
  // Example: "/settings" misses, then "/settings.html", "/settings/index.html" and "/index.html"
  // are tried in turn, so a front-end route still loads the entry page; each attempt is logged
  // before its lookup.
  const std::string key = asset_key(request_path);
  const AssetEntry* entry = table.find(key);
  if (!entry) {
    for (const std::string& candidate : {key + ".html", key + "/index.html", std::string("/index.html")}) {
      tarnwick::log::debug(asset_log_target, "Asset not found, trying a fallback", {{"key", key}, {"fallback", candidate}});
      entry = table.find(candidate);
      if (entry) break;
    }
  }
  AssetResponse response;
  if (!entry) {
    response.status = 404;
    response.content_type = "text/plain";
  } else if (auto plain = decompress(table, *entry); !plain) {
    tarnwick::log::error(asset_log_target, "Embedded asset is damaged", {{"error", plain.error()}});
    response.status = 500;
    response.content_type = "text/plain";
  } else {
    response.content_type = std::string(content_type_for(entry->key));
    response.body = std::move(*plain);
  }
  // Content-Type is always the first header, for 404 and 500 too, and the policy header follows
  // only when one was given.
  response.headers.emplace_back("Content-Type", response.content_type);
  if (!csp.empty()) response.headers.emplace_back("Content-Security-Policy", std::string(csp));
  return response;
}

}  // namespace tarnwick_desktop::shell::assets
