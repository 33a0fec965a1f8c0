// The embedded web assets: a constant table, made when the program is built, of the front end's
// files as brotli streams, sorted by key (the file's path with one leading "/"). Nothing is read or
// indexed at start: the table and its bytes are part of the executable.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tarnwick_desktop::shell::assets {

struct AssetEntry {
  std::string_view key;
  std::size_t offset = 0;       // where its stream starts in the table's blob
  std::size_t stored_size = 0;  // the brotli stream's length
  std::size_t plain_size = 0;   // the file's length
};

struct AssetTable {
  const unsigned char* blob = nullptr;
  std::span<const AssetEntry> entries;  // sorted by key

  const AssetEntry* find(std::string_view key) const;
  std::span<const unsigned char> stored(const AssetEntry& entry) const { return {blob + entry.offset, entry.stored_size}; }
};

// The program's table: the front end's build, or the placeholder page in a build without it.
const AssetTable& embedded_assets();

}  // namespace tarnwick_desktop::shell::assets
