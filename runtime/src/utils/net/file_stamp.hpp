// What tells one version of a configuration file from the next without reading it: device, inode,
// size and modification time (or that the file is absent). A file rewritten in place, or replaced
// by another (an editor's rename), gets another stamp.
#pragma once

#include <string>

namespace tarnwick::net {

struct FileStamp {
  bool exists = false;
  unsigned long long device = 0, inode = 0, size = 0;
  long long mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;

  static FileStamp of(const std::string& path);
};

}  // namespace tarnwick::net
