// Folders reached as the kernel resolves them, one component at a time and never through a symbolic
// link, so that what the service then reads, makes or deletes is relative to a descriptor of the
// folder it decided on, and a link put in place later changes nothing. The vault folder, the
// machine settings folder and the socket's folder are all reached this way.
//
// As root the service also judges its folders before it uses them: each folder on the way must be
// one that no other account may change.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vornhelm::server::folders {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// Opens `name`, one component without a separator, in the folder `dir`, never following a symbolic
// link: a link there fails with ELOOP. `flags` are open(2)'s.
int open_beneath(int dir, const std::string& name, int flags, int mode = 0);

enum class Fault { None, Link, Unresolved, Changeable };

// A path walked one component at a time from `/` (or, for a relative path, from the working
// folder): "" and "." stay where they are, ".." goes to the parent of the folder reached so far
// (never a link), and a name is opened beneath that folder without following a link. A name that
// does not exist ends the part that exists; the rest must be plain names, which `make_missing` may
// make later.
struct Walked {
  Fault fault = Fault::None;
  int error = 0;     // errno of an unresolved component
  std::string at;    // the path up to the component the walk stopped at (a link, a changeable folder,
                     // one that cannot be opened as a folder)
  std::string why;   // what makes that folder changeable
  Fd dir;            // the folder reached: the path's, or the deepest of its folders that exists
  std::vector<std::string> missing;
};

// The walk of `path`. With `judge`, every folder on the way is also judged by `changeable` (a
// folder above), and the folder reached, when the walk ends without a fault, as the folder itself:
// a missing folder is judged by the deepest of its folders that exists. A folder that fails ends
// the walk with Fault::Changeable.
Walked walk(const std::string& path, bool judge = false);

// Why a folder with this status may be changed by an account other than root, or nothing: it is
// not root's, or group or others may write it. A sticky folder above another (such as /tmp) lets no
// one rename or remove what is not theirs, and passes; the folder itself never does.
std::optional<std::string> changeable(const struct stat& st, bool above);

// Makes the folders still missing below `walked.dir`, each with mkdirat beneath the one before it
// (the last with `last_mode`, the others 0755), and moves `walked.dir` down to each. ELOOP when a
// link was raced into the place of one; another errno when a folder cannot be made or opened.
std::expected<void, int> make_missing(Walked& walked, mode_t last_mode);

// The walk of a folder the service uses, `path`: as root every folder on the way is judged (see
// `walk`), a relative path from `/` through the working folder.
Walked reach(const std::string& path, bool as_root);

// The walk of the vault folder or the machine settings folder, one and the same at the start and at
// every request that uses it: as root every folder on the way is judged (`reach`). A folder that
// does not exist yet is no fault; any fault means the folder is not one the service may use.
Walked service_folder(const std::string& path);

// What stopped a walk of `path`: "<path> may be changed by another user: <folder> is ...",
// "<path> passes through a symbolic link: <folder>", "<path> cannot be reached: <component> is not
// a folder" (or "<component>: <os error>", or only the os error when no component is to blame).
std::string fault_text(const std::string& path, const Walked& walked);

}  // namespace vornhelm::server::folders
