#include "pal/src/iperf3/output_capture.hpp"

#include "pal/src/dns/message.hpp"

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

std::expected<OutputCapture, std::string> OutputCapture::start() {
  bool expected = false;
  if (!held.compare_exchange_strong(expected, true)) return std::unexpected("Redirect already exists.");
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/tarnwick-iperf3-XXXXXX";
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    held = false;
    return std::unexpected(std::string(std::strerror(errno)));
  }
  close(fd);
  return OutputCapture(tmpl);
}

OutputCapture::OutputCapture(OutputCapture&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

OutputCapture::~OutputCapture() {
  if (path_.empty()) return;
  unlink(path_.c_str());
  held = false;
}

std::expected<std::string, std::string> OutputCapture::read() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path_);
  std::ostringstream out;
  out << in.rdbuf();
  std::string text = out.str();
  // Well-formed UTF-8 is exactly the text that decodes to itself.
  if (dns::txt_record_text({text}) != text) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

}  // namespace pal::iperf3
