// The one output capture of the process. The iperf3 client writes what it reports to a file of
// its own (never to file descriptor 1, which the drivers' protocol owns); the capture owns that
// file while a run holds it, and only one run may hold it at a time. The client runs in the iperf3
// helper, which writes the file and reads it back; the program holds the capture until the helper
// is reaped, and removes the file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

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

 private:
  explicit OutputCapture(std::string path) : path_(std::move(path)) {}
  std::string path_;  // empty once moved from
};

// Why a report that is not UTF-8 cannot be read back, wherever it is found.
inline constexpr std::string_view kReportNotUtf8 = "stream did not contain valid UTF-8";

// Everything the client wrote to the capture at `path`, as UTF-8 text.
std::expected<std::string, std::string> read_capture(const std::string& path);

// The folder for temporary files: TMPDIR, else /tmp.
std::string temporary_folder();

}  // namespace pal::iperf3
