// An in-memory ZIP writer: every entry compressed with bzip2 (level 6, work factor 30), stamped
// with an MS-DOS date and time taken from a UTC time. Shared by the desktop program's log archives
// and the privileged service's capture archives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::zip {

struct Entry {
  std::string name;  // UTF-8
  std::string data;
  // UTC; a time the MS-DOS format cannot hold (before 1980 or after 2107) becomes 1980-01-01 00:00:00.
  std::int64_t modified_unix_seconds;
};

// The MS-DOS date and time of a UTC time, as they go into the ZIP headers.
struct DosTime {
  std::uint16_t time;
  std::uint16_t date;
};
DosTime dos_time_from_unix(std::int64_t unix_seconds);

// Returns the bytes of a ZIP archive holding the entries in order, or the writer's failure text.
// Two entries of one name are refused.
std::expected<std::string, std::string> write_archive(const std::vector<Entry>& entries);

// An entry whose data is read piece by piece while it is compressed, so that only the archive
// itself is held in memory. `size` is known beforehand (the headers carry it) and `read` yields
// exactly that many bytes.
struct StreamedEntry {
  std::string name;  // UTF-8
  std::uint64_t size = 0;
  std::int64_t modified_unix_seconds = 0;
  // Called before the data is read (again, if the writer reads it twice): rewinds, or fails with
  // the text the archive then fails with.
  std::function<std::expected<void, std::string>()> open;
  // Fills up to `room` bytes at `into`: the count written (0 only at the end), or the failure text.
  std::function<std::expected<std::size_t, std::string>(char* into, std::size_t room)> read;
};

// A streamed entry that reads `data` in place.
StreamedEntry streamed_from_memory(std::string name, std::shared_ptr<const std::string> data,
                                   std::int64_t modified_unix_seconds);

// The same for streamed entries; the first failure of an entry's `open` or `read` is the result.
std::expected<std::string, std::string> write_streamed_archive(std::vector<StreamedEntry> entries);

}  // namespace tarnwick::zip
