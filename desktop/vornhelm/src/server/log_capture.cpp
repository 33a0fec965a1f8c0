/*
 * Formats every event of the service's own targets into one timestamped line, writes it to
 * standard error, and keeps a copy in one process-wide byte ring when the writing thread holds a
 * ConnectionCapture. The ring is made on the first captured line and is guarded by a single mutex;
 * the capture flag is per thread. A connection's handler clears the ring when its capture starts
 * and drains it through read_log_buffer, which trims a character cut by an overflow and rejects
 * bytes that are not UTF-8.
 */
#include "desktop/vornhelm/src/server/log_capture.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace vornhelm::logging {

namespace {

// A ring of the newest bytes: once full, each new byte first drops the oldest one.
class LogBuffer {
 public:
  // Keeps at most kLogBufferCapacity bytes. read_ and write_ only ever grow, so their difference
  // is the fill level, and masking with kSize - 1 picks the slot; kSize must stay a power of two
  // and at least the capacity for this to work.
  void push(std::string_view bytes) {
    for (char c : bytes) {
      if (write_ - read_ == kLogBufferCapacity) {
        ++read_;
        dropped_ = true;
      }
      storage_[write_ & kMask] = c;
      ++write_;
    }
  }
  // Returns every byte held, oldest first, leaving the ring empty, and reports whether anything
  // was dropped since the last drain or clear.
  std::string drain(bool& dropped) {
    std::string out;
    out.reserve(static_cast<std::size_t>(write_ - read_));
    for (; read_ < write_; ++read_) out.push_back(storage_[read_ & kMask]);
    dropped = dropped_;
    dropped_ = false;
    return out;
  }
  void clear() {
    read_ = write_;
    dropped_ = false;
  }

 private:
  static constexpr std::uint64_t kSize = 131072;
  static constexpr std::uint64_t kMask = kSize - 1;
  std::vector<char> storage_ = std::vector<char>(kSize);
  std::uint64_t read_ = 0;
  std::uint64_t write_ = 0;
  bool dropped_ = false;
};

std::mutex buffer_mutex;
std::unique_ptr<LogBuffer> buffer;  // created by the first captured line
thread_local bool capturing = false;

// rfind from position 0 is a prefix test: "vornhelm::server" passes, "tarnwick::log" does not.
bool own_target(std::string_view target) { return target.rfind("vornhelm", 0) == 0; }

class ServiceSink final : public tarnwick::log::Sink {
 public:
  bool enabled(tarnwick::log::Level, std::string_view target) const override { return own_target(target); }
  void write(const tarnwick::log::Event& event) override {
    std::string line = format_line(event);
    {
      static std::mutex stderr_mutex;
      std::lock_guard lock(stderr_mutex);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    // Runs after the standard error write, so a line reaches the journal even when it is not
    // captured.
    if (capturing) capture_line(line);
  }
};

// Counts the bytes before the first malformed sequence by checking only the lead byte's shape and
// that the right number of 10xxxxxx continuation bytes follow. A two-byte character such as 0xC3
// 0xA9 has a lead byte whose top three bits are 110, giving len 2. A lead byte of any other shape,
// or a sequence running past the end, stops the count.
std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return i;
    i += len;
  }
  return i;
}

}  // namespace

std::string format_line(const tarnwick::log::Event& event) {
  auto now = std::chrono::system_clock::now();
  // Whole seconds and the six-digit fraction come from one microsecond count: for example, 1500000
  // gives 1 second and .500000.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {}: {}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1000000, event.target,
                                 event.message);
  for (const auto& f : event.fields) line += " " + f.name + "=" + f.value;
  line += '\n';
  return line;
}

void capture_line(std::string_view line) {
  std::lock_guard lock(buffer_mutex);
  if (!buffer) buffer = std::make_unique<LogBuffer>();
  buffer->push(line);
}

void init() {
  static std::once_flag once;
  std::call_once(once, [] { tarnwick::log::add_sink(std::make_shared<ServiceSink>()); });
}

// The ring is cleared before the flag is set, so the reply holds only lines written from this
// point on.
ConnectionCapture::ConnectionCapture() {
  {
    std::lock_guard lock(buffer_mutex);
    if (buffer) buffer->clear();
  }
  capturing = true;
}

// Only the flag is reset. The lines stay in the ring until the next drain or capture clears them.
ConnectionCapture::~ConnectionCapture() { capturing = false; }

models::VornhelmResult<std::string> read_log_buffer() {
  std::string bytes;
  bool dropped = false;
  {
    std::lock_guard lock(buffer_mutex);
    // The ring exists only after a first captured line, so this error means nothing was captured
    // since the process started.
    if (!buffer) return std::unexpected(models::VornhelmError::operational("Vornhelm logging buffer has not been instantiated"));
    bytes = buffer->drain(dropped);
  }
  // Once the oldest bytes were dropped, the text may start with up to three continuation bytes of
  // a cut character. These are removed so the later check does not fail on them.
  if (dropped) {
    std::size_t skip = 0;
    while (skip < bytes.size() && skip < 3 && (static_cast<unsigned char>(bytes[skip]) >> 6) == 2) ++skip;
    bytes.erase(0, skip);
  }
  std::size_t valid = valid_utf8_prefix(bytes);
  if (valid != bytes.size())
    return std::unexpected(models::VornhelmError::operational(
        fmt::format("Unable to convert log buffer to string: invalid utf-8 sequence from index {}", valid)));
  return bytes;
}

}  // namespace vornhelm::logging
