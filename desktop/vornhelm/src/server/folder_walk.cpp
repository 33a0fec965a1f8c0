/*
 * Walks a folder path one component at a time through O_PATH descriptors, refusing symbolic links
 * and staying beneath each parent. When judging is on, it also rejects any folder not owned by
 * root or writable by group or others; the sticky bit excuses the latter only for folders above
 * the final one. Components that do not exist are collected in Walked::missing, and make_missing
 * creates them in order under the deepest folder reached. Fd owns each descriptor and closes it
 * when replaced or destroyed. fault_text turns a failed walk into a message.
 */
#include "desktop/vornhelm/src/server/folder_walk.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "desktop/vornhelm/src/models/os_error.hpp"

namespace vornhelm::server::folders {

using models::os_error_text;

// Closes the descriptor this object holds before taking the other's, and the self-check keeps
// self-assignment from closing its own descriptor.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Hands back the descriptor and leaves -1, so the destructor will not close it.
int Fd::release() { return std::exchange(fd_, -1); }

int open_beneath(int dir, const std::string& name, int flags, int mode) {
  // An O_PATH open with O_NOFOLLOW would hand back the link itself instead of refusing it.
  const int nofollow = (flags & O_PATH) ? 0 : O_NOFOLLOW;
  // Tries openat2, which refuses any link and any escape from `dir` in every component. It falls
  // back only when the kernel lacks the call (ENOSYS).
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | nofollow | O_CLOEXEC);
  // openat2 rejects a nonzero mode unless O_CREAT or O_TMPFILE is set, so the mode is zeroed
  // otherwise.
  how.mode = (flags & O_CREAT) ? static_cast<std::uint64_t>(mode) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
  // Every other openat2 result, including failures such as ELOOP or EXDEV, is returned as is.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Kernels before 5.6: one component opened with O_NOFOLLOW follows no link either.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    // EXDEV, the same error openat2 gives for an escape, for anything that is not a single plain
    // component.
    errno = EXDEV;
    return -1;
  }
  // Because the final open with O_PATH|O_NOFOLLOW would open a link rather than fail, a link is
  // detected first and refused with ELOOP.
  if (flags & O_PATH) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
  }
  return ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

std::optional<std::string> changeable(const struct stat& st, bool above) {
  // Any owner other than root counts as changeable.
  if (st.st_uid != 0) return fmt::format("is owned by user {}", st.st_uid);
  // Example: a mode 1777 folder passes when `above` is true but fails as the final folder.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(above && (st.st_mode & S_ISVTX))) return "is writable by group or others";
  return std::nullopt;
}

namespace {

// The judgement of the folder `dir`, named `name`; false (and the walk's fault set) when it fails.
bool judged(Walked& w, int dir, const std::string& name, bool above) {
  struct stat st{};
  if (::fstat(dir, &st) != 0) {
    w.fault = Fault::Unresolved;
    w.error = errno;
    return false;
  }
  auto why = changeable(st, above);
  if (!why) return true;
  w.fault = Fault::Changeable;
  w.at = name;
  w.why = std::move(*why);
  return false;
}

}  // namespace

Walked walk(const std::string& path, bool judge) {
  Walked w;
  const bool absolute = !path.empty() && path.front() == '/';
  std::string so_far = absolute ? "/" : ".";
  // Relative paths start from the current folder and absolute ones from "/".
  w.dir = Fd(::open(so_far.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Returns a fresh Walked, so a failed walk carries no descriptor and no missing list.
  auto stop = [](Fault fault, int error, std::string at = {}) {
    Walked out;
    out.fault = fault;
    out.error = error;
    out.at = std::move(at);
    return out;
  };
  if (!w.dir.valid()) return stop(Fault::Unresolved, errno);
  // The starting folder is judged as one above the target.
  if (judge && !judged(w, w.dir.get(), so_far, true)) return w;
  std::size_t start = 0;
  // `<=` lets the text after the last slash be processed; for "a//b/" the parts are "a", "", "b",
  // "", and the empty ones are skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // Once a component is missing, the rest are only recorded, because there is nothing to open
    // below it.
    if (!w.missing.empty()) {
      // Below a folder that does not exist, ".." has nothing to go back from.
      if (part == "..") return stop(Fault::Unresolved, ENOENT);
      w.missing.push_back(std::move(part));
      continue;
    }
    // The path so far, used only for judging and for messages.
    std::string name = so_far + (so_far == "/" ? "" : "/") + part;
    // open_beneath refuses "..", so it is opened with a plain openat.
    Fd next(part == ".." ? ::openat(w.dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC)
                         : open_beneath(w.dir.get(), part, O_PATH | O_DIRECTORY));
    if (next.valid()) {
      w.dir = std::move(next);
      so_far = std::move(name);
      if (judge && !judged(w, w.dir.get(), so_far, true)) return w;
    } else if (errno == ENOENT) {
      w.missing.push_back(std::move(part));
    } else {
      // ELOOP means a link was refused and is reported as a Link fault; other errors, such as
      // ENOTDIR, are Unresolved.
      return stop(errno == ELOOP ? Fault::Link : Fault::Unresolved, errno, std::move(name));
    }
  }
  // The folder itself, or while it is missing the folder it will be made in, gets no excuse.
  if (judge) judged(w, w.dir.get(), so_far, false);
  // On success, w.dir is the deepest folder that exists and w.missing the components still to
  // create below it.
  return w;
}

// Intermediate folders are made with mode 0755, and only the last uses last_mode. EEXIST is
// tolerated, so a folder created meanwhile is simply opened.
std::expected<void, int> make_missing(Walked& walked, mode_t last_mode) {
  while (!walked.missing.empty()) {
    const bool last = walked.missing.size() == 1;
    const std::string& name = walked.missing.front();
    if (::mkdirat(walked.dir.get(), name.c_str(), last ? last_mode : 0755) != 0 && errno != EEXIST)
      return std::unexpected(errno);
    // Opened beneath its parent without following a link, so a link raced into its place is refused.
    Fd next(open_beneath(walked.dir.get(), name, O_PATH | O_DIRECTORY));
    if (!next.valid()) return std::unexpected(errno);
    walked.dir = std::move(next);
    // Dropped only after the folder is open, so on failure `walked` still holds the folder reached
    // and the names left.
    walked.missing.erase(walked.missing.begin());
  }
  return {};
}

Walked reach(const std::string& path, bool as_root) {
  // Relative paths run as root are made absolute, so every folder from "/" down is judged. Without
  // root nothing is judged.
  if (!as_root || (!path.empty() && path.front() == '/')) return walk(path, as_root);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) {
    Walked w;
    w.fault = Fault::Unresolved;
    w.error = errno;
    return w;
  }
  return walk(std::string(cwd) + "/" + path, true);
}

// Folders are judged only when running with an effective uid of 0.
Walked service_folder(const std::string& path) { return reach(path, ::geteuid() == 0); }

std::string fault_text(const std::string& path, const Walked& walked) {
  switch (walked.fault) {
    case Fault::Changeable: return fmt::format("{} may be changed by another user: {} {}", path, walked.at, walked.why);
    case Fault::Link: return fmt::format("{} passes through a symbolic link: {}", path, walked.at);
    default:
      // An empty `at` comes from a failure at the starting folder, at getcwd, or at ".." below a
      // missing folder.
      if (walked.at.empty()) return fmt::format("{} cannot be reached: {}", path, os_error_text(walked.error));
      if (walked.error == ENOTDIR) return fmt::format("{} cannot be reached: {} is not a folder", path, walked.at);
      return fmt::format("{} cannot be reached: {}: {}", path, walked.at, os_error_text(walked.error));
  }
}

}  // namespace vornhelm::server::folders
