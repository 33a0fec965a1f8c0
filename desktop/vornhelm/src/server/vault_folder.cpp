/*
 * Decides whether a client's path names the service's vault folder by what the kernel reaches, not
 * by its text, and keeps the descriptor it reached. resolve walks both paths, refuses links and
 * faults, then requires the same existing folder (device and inode) and the same components still
 * missing. create later makes those components and reopens the folder for reading.
 */
#include "desktop/vornhelm/src/server/vault_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "desktop/vornhelm/src/models/os_error.hpp"

namespace vornhelm::server::vault {

using folders::Fault;
using folders::walk;
using folders::Walked;
using models::os_error_text;

namespace {

bool same_folder(int a, int b) {
  struct stat sa{}, sb{};
  // A failed fstat on either side counts as different folders.
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The walk's descriptor only locates; reading the folder, fchmod and fsync need a real one.
bool open_for_reading(Walked& walked) {
  // Opening "." beneath the walked descriptor gives a readable descriptor for that very folder
  // without looking up any path again.
  Fd opened(::openat(walked.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) return false;
  walked.dir = std::move(opened);
  return true;
}

}  // namespace

std::expected<VaultFolder, std::string> VaultFolder::resolve(const std::string& stronghold_path,
                                                             const std::string& vault_dir) {
  const std::string subject = "Stronghold path " + stronghold_path;
  const std::string other = subject + " is not the vault folder " + vault_dir;
  // An empty path is reported as a different folder.
  if (stronghold_path.empty()) return std::unexpected(other);

  // Judged as root as the start judges it: a folder that another account has since been able to
  // change is not used, and nothing is read, made, written or deleted there.
  Walked vault = folders::service_folder(vault_dir);
  if (vault.fault == Fault::Link) return std::unexpected("The vault folder " + vault_dir + " passes through a symbolic link");
  if (vault.fault == Fault::Changeable) return std::unexpected("The vault folder " + folders::fault_text(vault_dir, vault));
  if (vault.fault != Fault::None)
    return std::unexpected("The vault folder " + vault_dir + " cannot be reached: " + os_error_text(vault.error));

  Walked asked = walk(stronghold_path);
  if (asked.fault == Fault::Link) return std::unexpected(subject + " passes through a symbolic link");
  // When the vault folder does not exist yet, both walks must stop at the same deepest existing
  // folder with the same components left to create.
  if (asked.fault != Fault::None || asked.missing != vault.missing || !same_folder(asked.dir.get(), vault.dir.get()))
    return std::unexpected(other);

  VaultFolder folder;
  folder.path_ = vault_dir;
  folder.walked_ = std::move(vault);
  // Only an existing folder is reopened; a missing one keeps the walk's descriptor of its deepest
  // existing ancestor for create().
  if (folder.exists() && !open_for_reading(folder.walked_))
    return std::unexpected("The vault folder " + vault_dir + " cannot be opened: " + os_error_text(errno));
  return folder;
}

std::expected<void, std::string> VaultFolder::create() {
  if (exists()) return {};
  if (auto made = folders::make_missing(walked_, 0700); !made) {
    // ELOOP during creation means a component is a symbolic link, and it gets the same message
    // that resolve gives.
    if (made.error() == ELOOP) return std::unexpected("The vault folder " + path_ + " passes through a symbolic link");
    return std::unexpected(os_error_text(made.error()));
  }
  if (!open_for_reading(walked_)) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace vornhelm::server::vault
