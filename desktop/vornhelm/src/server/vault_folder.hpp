// The vault folder as the kernel resolves it.
//
// A client names the vault folder by a path it chose (`stronghold_path`), and the service runs as
// root, so the path is decided on what the kernel makes of it, not on its text: every component is
// opened one at a time relative to the folder before it, a symbolic link anywhere refuses the path,
// and the folder reached must be the service's own vault folder, reached the same way
// (folder_walk.hpp). From then on the vault touches files only relative to the folder's descriptor,
// so a link put in place after the check changes nothing.
#pragma once

#include <expected>
#include <string>

#include "desktop/vornhelm/src/server/folder_walk.hpp"

namespace vornhelm::server::vault {

using folders::Fd;
using folders::open_beneath;

class VaultFolder {
 public:
  // Decides whether `stronghold_path` is the vault folder `vault_dir`. The error is why not: a
  // symbolic link in either path, a component that is no folder, another folder, or (as root) a
  // vault folder that another account may change, judged as at the start. Nothing is
  // created. The vault folder may not exist yet: then the folder is `exists() == false` and
  // `create()` makes it.
  static std::expected<VaultFolder, std::string> resolve(const std::string& stronghold_path, const std::string& vault_dir);

  const std::string& path() const { return path_; }
  bool exists() const { return walked_.missing.empty(); }
  // The vault folder's descriptor (opened for reading); only when it exists.
  int fd() const { return walked_.dir.get(); }
  // Creates the missing folders, the vault folder itself 0700, each beneath the one before it.
  std::expected<void, std::string> create();

 private:
  VaultFolder() = default;
  std::string path_;
  // The vault folder, or the deepest of its folders that exists and the components still to
  // create below it.
  folders::Walked walked_;
};

}  // namespace vornhelm::server::vault
