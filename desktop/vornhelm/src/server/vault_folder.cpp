#include "desktop/vornhelm/src/server/vault_folder.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "desktop/vornhelm/src/models/os_error.hpp"

namespace vornhelm::server::vault {

using models::os_error_text;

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

int Fd::release() { return std::exchange(fd_, -1); }

int open_beneath(int dir, const std::string& name, int flags, int mode) {
  // An O_PATH open with O_NOFOLLOW would hand back the link itself instead of refusing it.
  const int nofollow = (flags & O_PATH) ? 0 : O_NOFOLLOW;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | nofollow | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? static_cast<std::uint64_t>(mode) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Kernels before 5.6: one component opened with O_NOFOLLOW follows no link either.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EXDEV;
    return -1;
  }
  if (flags & O_PATH) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
  }
  return ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

namespace {

enum class Fault { None, Link, Unresolved };

// A path walked as the kernel would walk it, one component at a time: "" and "." stay where they
// are, ".." goes to the parent of the folder reached so far (never a link), and a name is opened
// beneath that folder without following a link. A name that does not exist ends the part that
// exists; the rest must be plain names, which `create` may make later.
struct Walked {
  Fault fault = Fault::None;
  int error = 0;  // errno of an unresolved component
  Fd dir;
  std::vector<std::string> missing;
};

Walked walk(const std::string& path) {
  Walked w;
  w.dir = Fd(::open(!path.empty() && path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!w.dir.valid()) return {Fault::Unresolved, errno, {}, {}};
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (!w.missing.empty()) {
      // Below a folder that does not exist, ".." has nothing to go back from.
      if (part == "..") return {Fault::Unresolved, ENOENT, {}, {}};
      w.missing.push_back(std::move(part));
      continue;
    }
    Fd next(part == ".." ? ::openat(w.dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC)
                         : open_beneath(w.dir.get(), part, O_PATH | O_DIRECTORY));
    if (next.valid()) {
      w.dir = std::move(next);
    } else if (errno == ENOENT) {
      w.missing.push_back(std::move(part));
    } else {
      return {errno == ELOOP ? Fault::Link : Fault::Unresolved, errno, {}, {}};
    }
  }
  return w;
}

bool same_folder(int a, int b) {
  struct stat sa{}, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::expected<VaultFolder, std::string> VaultFolder::resolve(const std::string& stronghold_path,
                                                             const std::string& vault_dir) {
  const std::string subject = "Stronghold path " + stronghold_path;
  const std::string other = subject + " is not the vault folder " + vault_dir;
  if (stronghold_path.empty()) return std::unexpected(other);

  Walked vault = walk(vault_dir);
  if (vault.fault == Fault::Link) return std::unexpected("The vault folder " + vault_dir + " passes through a symbolic link");
  if (vault.fault != Fault::None)
    return std::unexpected("The vault folder " + vault_dir + " cannot be reached: " + os_error_text(vault.error));

  Walked asked = walk(stronghold_path);
  if (asked.fault == Fault::Link) return std::unexpected(subject + " passes through a symbolic link");
  if (asked.fault != Fault::None || asked.missing != vault.missing || !same_folder(asked.dir.get(), vault.dir.get()))
    return std::unexpected(other);

  VaultFolder folder;
  folder.path_ = vault_dir;
  folder.missing_ = std::move(vault.missing);
  if (folder.missing_.empty()) {
    // The walk's descriptor only locates; reading the folder and fsync need a real one.
    folder.dir_ = Fd(::openat(vault.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.dir_.valid()) return std::unexpected("The vault folder " + vault_dir + " cannot be opened: " + os_error_text(errno));
  } else {
    folder.dir_ = std::move(vault.dir);
  }
  return folder;
}

std::expected<void, std::string> VaultFolder::create() {
  while (!missing_.empty()) {
    const bool last = missing_.size() == 1;
    const std::string& name = missing_.front();
    if (::mkdirat(dir_.get(), name.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST)
      return std::unexpected(os_error_text(errno));
    // Opened beneath its parent without following a link, so a link raced into its place is refused.
    Fd next(open_beneath(dir_.get(), name, last ? O_RDONLY | O_DIRECTORY : O_PATH | O_DIRECTORY));
    if (!next.valid()) {
      if (errno == ELOOP) return std::unexpected("The vault folder " + path_ + " passes through a symbolic link");
      return std::unexpected(os_error_text(errno));
    }
    dir_ = std::move(next);
    missing_.erase(missing_.begin());
  }
  return {};
}

}  // namespace vornhelm::server::vault
