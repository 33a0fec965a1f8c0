/*
 * Inspects a peer process through /proc, parsing its maps and status texts and checking the files
 * behind its executable mappings. Process::open opens the /proc/<pid> folder once, and every read
 * afterwards (status, maps, the exe link and map_files entries) goes through openat-style calls
 * relative to that descriptor. writable_code links the parts: it reads maps, parses each line with
 * parse_maps_line, and stats each mapped file through map_files to find code that is not root's or
 * that group or others may write.
 */
#include "desktop/vornhelm/src/server/peer_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <set>
#include <utility>

#include "desktop/vornhelm/src/models/os_error.hpp"
#include "runtime/src/utils/printable.hpp"

namespace vornhelm::server::peer {

namespace {

// The next field of a maps line: the text up to the next space, and `rest` past that space.
std::string_view next_maps_field(std::string_view& rest) {
  // When there is no space, the whole remainder is the field and rest becomes empty. Two spaces in
  // a row give an empty field, which parse_number then rejects.
  std::size_t space = rest.find(' ');
  std::string_view field = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
  return field;
}

template <typename T>
bool parse_number(std::string_view text, int base, T& out) {
  // The whole text must be a number in `base`. Trailing characters, empty text or a value out of
  // T's range fail.
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc{} && end == text.data() + text.size();
}

// The value after "<key>:" on its line of a status text, blanks trimmed.
std::optional<std::string_view> status_value(std::string_view status, std::string_view key) {
  for (std::size_t start = 0; start < status.size();) {
    std::size_t end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(start, end - start);
    // The character right after the key must be ':', so "Uid" never matches a "Uids:" line. Only
    // the first matching line counts, and only leading blanks are trimmed.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      return line;
    }
    // After the last line, end + 1 passes the size and ends the loop.
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Lowercase hex with no prefix and no padding: start 0x400000 and end 0x401000 give
// "400000-401000".
std::string Mapping::map_files_name() const { return fmt::format("{:x}-{:x}", start, end); }

std::optional<Mapping> parse_maps_line(std::string_view line) {
  // "start-end perms offset major:minor inode", then blanks and the path (which may hold spaces).
  Mapping m;
  std::string_view rest = line;
  std::string_view range = next_maps_field(rest);
  std::string_view perms = next_maps_field(rest);
  std::string_view offset = next_maps_field(rest);
  std::string_view dev = next_maps_field(rest);
  std::string_view inode = next_maps_field(rest);
  std::size_t dash = range.find('-');
  std::size_t colon = dev.find(':');
  // The offset is parsed only to check the line's shape; its value is not kept.
  std::uint64_t ignored = 0;
  if (dash == std::string_view::npos || colon == std::string_view::npos || perms.size() != 4 ||
      !parse_number(range.substr(0, dash), 16, m.start) || !parse_number(range.substr(dash + 1), 16, m.end) ||
      !parse_number(offset, 16, ignored) || !parse_number(dev.substr(0, colon), 16, m.dev_major) ||
      !parse_number(dev.substr(colon + 1), 16, m.dev_minor) || !parse_number(inode, 10, m.inode) || m.end < m.start)
    return std::nullopt;
  // The third permission character is the execute flag, as in "r-xp".
  m.executable = perms[2] == 'x';
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // The path may be empty, as it is for an anonymous mapping.
  m.path = std::string(rest);
  return m;
}

std::optional<pid_t> tracer_pid(std::string_view status) {
  auto value = status_value(status, "TracerPid");
  pid_t pid = 0;
  // A value of 0 is returned as 0; nullopt only means the line is missing or not a number.
  if (!value || !parse_number(*value, 10, pid)) return std::nullopt;
  return pid;
}

std::string status_name(std::string_view status) { return std::string(status_value(status, "Name").value_or("")); }

// True only when the Uid line holds exactly four numbers and each equals `uid`. "0\t0\t0\t0"
// passes for 0, while "1000\t0\t0\t0", three fields or five fields fail.
bool status_uids_are(std::string_view status, uid_t uid) {
  auto value = status_value(status, "Uid");
  if (!value) return false;
  std::string_view rest = *value;
  int fields = 0;
  while (!rest.empty()) {
    std::size_t end = rest.find_first_of(" \t");
    uid_t field = 0;
    if (!parse_number(rest.substr(0, end), 10, field) || field != uid) return false;
    ++fields;
    // substr(end) keeps the separator, and the loop below skips it along with any further blanks.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  }
  return fields == 4;
}

std::expected<Process, int> Process::open(pid_t pid) {
  const std::string folder = fmt::format("/proc/{}", pid);
  // O_DIRECTORY makes a path that is not a folder fail. A pid with no /proc entry fails with that
  // open's errno.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Process(fd);
}

Process::~Process() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens `name` relative to the process folder and reads it to the end, retrying interrupted reads.
// The file is closed on both the success and the error path.
std::expected<std::string, int> Process::read(const char* name) const {
  int fd = ::openat(fd_, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::expected<std::string, int> Process::executable() const {
  char path[PATH_MAX];
  // readlinkat writes no terminating NUL, so the returned count gives the length.
  ssize_t n = ::readlinkat(fd_, "exe", path, sizeof path);
  if (n < 0) return std::unexpected(errno);
  // A result that fills the whole buffer may have been cut, so it is reported as too long.
  if (static_cast<std::size_t>(n) == sizeof path) return std::unexpected(ENAMETOOLONG);
  return std::string(path, static_cast<std::size_t>(n));
}

std::expected<std::string, int> Process::status() const { return read("status"); }

std::expected<uid_t, int> Process::owner() const {
  struct stat st{};
  // The folder itself keeps the effective user's ownership; the files in it follow dumpability.
  if (::fstatat(fd_, "status", &st, 0) != 0) return std::unexpected(errno);
  return st.st_uid;
}

std::expected<std::optional<WritableCode>, std::string> Process::writable_code() const {
  // A mapping that goes away or changes between the read of maps and the look at its file (the
  // process loads or unloads a library meanwhile) makes the whole list be read again.
  constexpr int kAttempts = 3;
  std::string changed;
  // Each attempt reads maps afresh and starts over, so a change seen in one attempt is judged only
  // against a later, consistent read.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto maps = read("maps");
    if (!maps) return std::unexpected("maps: " + models::os_error_text(maps.error()));
    changed.clear();
    // A file mapped executable in several ranges has one device and inode, so it is stat'ed only
    // once per attempt.
    std::set<std::pair<std::pair<unsigned, unsigned>, std::uint64_t>> judged;
    std::string_view text = *maps;
    for (std::size_t start = 0; start < text.size() && changed.empty();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      start = end + 1;
      auto m = parse_maps_line(line);
      // A line that does not parse fails the whole check at once, with no retry, and control
      // characters in it are escaped.
      if (!m) return std::unexpected(fmt::format("maps: a line that is not a mapping: {}", tarnwick::utils::escape_controls(line)));
      if (!m->executable || !m->file_backed()) continue;
      if (!judged.insert({{m->dev_major, m->dev_minor}, m->inode}).second) continue;
      // map_files/START-END leads to the mapped file itself, a deleted or replaced one included;
      // a path would name whatever stands there now.
      const std::string entry = "map_files/" + m->map_files_name();
      struct stat st{};
      if (::fstatat(fd_, entry.c_str(), &st, 0) != 0) {
        // ENOENT means the mapping went away after maps was read, which starts a new attempt. Any
        // other errno ends the check with an error.
        if (errno != ENOENT) return std::unexpected(entry + ": " + models::os_error_text(errno));
        changed = entry + " is gone";
        break;
      }
      // A mismatch means the range now maps another file than the maps line names, which also
      // starts a new attempt.
      if (major(st.st_dev) != m->dev_major || minor(st.st_dev) != m->dev_minor || st.st_ino != m->inode) {
        changed = entry + " is not the file its maps line names";
        break;
      }
      // Returns the first mapped file that is not root's or that group or others may write, named
      // by its path from maps.
      if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return std::optional<WritableCode>(WritableCode{m->path});
    }
    if (changed.empty()) return std::optional<WritableCode>();
  }
  // Reached only when all three attempts saw a change; the reason given is the last one seen.
  return std::unexpected(fmt::format("the mappings changed during {} reads ({})", kAttempts, changed));
}

}  // namespace vornhelm::server::peer
