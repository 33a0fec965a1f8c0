// What the service reads about a connected client's process, from its /proc folder opened once: a
// descriptor of /proc/PID is bound to that process, so every file read through it describes the
// same process, even if the pid is reused meanwhile (reads then fail instead).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornhelm::server::peer {

// One line of /proc/PID/maps.
struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool executable = false;
  unsigned dev_major = 0;
  unsigned dev_minor = 0;
  std::uint64_t inode = 0;
  std::string path;  // as the kernel shows it ("" for an anonymous mapping, " (deleted)" kept)

  // Backed by a file (a library, the program, a memfd), not anonymous memory or [vdso].
  bool file_backed() const { return inode != 0; }
  // Its entry in /proc/PID/map_files.
  std::string map_files_name() const;
};

std::optional<Mapping> parse_maps_line(std::string_view line);

// The value of "TracerPid:" in /proc/PID/status text (0: not traced); nothing when absent.
std::optional<pid_t> tracer_pid(std::string_view status);
// The value of "Name:" in /proc/PID/status text.
std::string status_name(std::string_view status);
// Whether the "Uid:" line of /proc/PID/status text gives `uid` as the real, effective, saved and
// file system user alike.
bool status_uids_are(std::string_view status, uid_t uid);

// A file-backed executable mapping whose file is not root's, or that group or others may write.
struct WritableCode {
  std::string path;
};

class Process {
 public:
  // Opens /proc/PID; an error names what failed ("<system message> (os error N)").
  static std::expected<Process, int> open(pid_t pid);
  Process(Process&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Process& operator=(Process&&) = delete;
  ~Process();

  // The executable's path (the "exe" link); errno on failure. Each call reads the link anew, and a
  // process that execs between two calls gives two images: a check reads it once.
  std::expected<std::string, int> executable() const;
  std::expected<std::string, int> status() const;
  // The owner the kernel gives the files of /proc/PID now: the process's effective user while it
  // is dumpable, root once it is not; errno on failure.
  std::expected<uid_t, int> owner() const;
  // The first executable file mapping that is not root's or is writable by group or others, judged
  // by the mapped file itself (map_files/, which needs CAP_CHECKPOINT_RESTORE or CAP_SYS_ADMIN, and
  // for a dumpable process of another user CAP_DAC_READ_SEARCH), never by what stands at its path
  // now. The error is a text naming what could not be read.
  std::expected<std::optional<WritableCode>, std::string> writable_code() const;

 private:
  explicit Process(int fd) : fd_(fd) {}
  std::expected<std::string, int> read(const char* name) const;
  int fd_ = -1;
};

}  // namespace vornhelm::server::peer
