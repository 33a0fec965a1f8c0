/*
 * Keeps at most one temporary report file per process. start() claims a process-wide flag and
 * creates the file, and the capture's destructor deletes the file and releases the flag;
 * read_capture reads a finished file back and accepts it only as UTF-8.
 */
#include "pal/src/iperf3/output_capture.hpp"

#include "runtime/src/utils/text_encoding.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pal::iperf3 {
namespace {

std::atomic<bool> held{false};

}  // namespace

std::string temporary_folder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

std::expected<OutputCapture, std::string> OutputCapture::start() {
  bool expected = false;
  // The flag is claimed before the file exists, so two concurrent starts cannot both create one; a
  // failed mkstemp gives the flag back.
  if (!held.compare_exchange_strong(expected, true)) return std::unexpected("Redirect already exists.");
  std::string tmpl = temporary_folder() + "/tarnwick-iperf3-XXXXXX";
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    held = false;
    return std::unexpected(std::string(std::strerror(errno)));
  }
  // Only the unique name is kept; the descriptor is closed here, and the file is written later
  // through its path.
  close(fd);
  return OutputCapture(tmpl);
}

// Emptying the source's path makes its destructor return early, so the file is removed and the
// flag released exactly once.
OutputCapture::OutputCapture(OutputCapture&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

OutputCapture::~OutputCapture() {
  if (path_.empty()) return;
  unlink(path_.c_str());
  held = false;
}

std::expected<std::string, std::string> read_capture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path);
  std::ostringstream out;
  out << in.rdbuf();
  std::string text = out.str();
  if (!tarnwick::text_encoding::is_valid_utf8(text)) return std::unexpected(std::string(kReportNotUtf8));
  return text;
}

}  // namespace pal::iperf3
