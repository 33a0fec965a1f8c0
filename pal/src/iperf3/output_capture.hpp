// The one output capture of the process. The iperf3 client writes what it reports to a file of
// its own (never to file descriptor 1, which the drivers' protocol owns); the capture owns that
// file while a run holds it, and only one run may hold it at a time.
#pragma once

#include <expected>
#include <string>

namespace pal::iperf3 {

class OutputCapture {
 public:
  // Fails with "Redirect already exists." while another capture lives.
  static std::expected<OutputCapture, std::string> start();

  OutputCapture(OutputCapture&& other) noexcept;
  OutputCapture& operator=(OutputCapture&&) = delete;
  ~OutputCapture();

  // Where the client writes.
  const std::string& path() const { return path_; }
  // Everything written so far, as UTF-8 text.
  std::expected<std::string, std::string> read() const;

 private:
  explicit OutputCapture(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty once moved from
};

}  // namespace pal::iperf3
