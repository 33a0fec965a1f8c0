/*
 * Fills a stamp from stat; a path stat cannot reach gives a zero stamp with exists false, so two
 * absent versions compare equal.
 */
#include "runtime/src/utils/net/file_stamp.hpp"

#include <sys/stat.h>

namespace tarnwick::net {

FileStamp FileStamp::of(const std::string& path) {
  struct stat st{};
  FileStamp s;
  if (::stat(path.c_str(), &st) == 0) {
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = static_cast<unsigned long long>(st.st_size);
    s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  }
  return s;
}

}  // namespace tarnwick::net
