// An in-memory ZIP writer: every entry compressed with bzip2 (level 6, work factor 30), stamped
// with an MS-DOS date and time taken from a UTC time. Shared by the desktop program's log archives
// and the privileged service's capture archives.
#pragma once

#include <cstdint>
#include <expected>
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

}  // namespace tarnwick::zip
