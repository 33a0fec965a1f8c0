// Log files encrypted line by line. A file is a plain run of entries, each
//   u32 little-endian L (16 + line length) | 16-byte IV | the line under AES-128 in counter mode
// with a fresh random IV per entry. The counter block starts as the IV; its last eight bytes count
// up as one big-endian number that wraps within them, the first eight stay. The key is the device
// UID's 16 bytes, derived again when needed and never written anywhere.
//
// Files are named "logs.YYYY-MM-DD-HH" by the UTC hour they were opened in; one is open at a time,
// the writer moves on at the first line of each new hour and keeps at most two files whose names
// begin with "logs". A file takes entries up to a bound: the entry that would pass it is dropped,
// and so is every later line until the next hour's file, the first drop leaving one WARN entry in
// the file in place of the lines (room for it is kept).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/src/utils/clock.hpp"

namespace tarnwick_desktop::logging::encryption {

using Key = std::array<std::uint8_t, 16>;
using Iv = std::array<std::uint8_t, 16>;
// Derives the key: the device UID's bytes, or the derivation's failure text.
using KeySource = std::function<std::expected<Key, std::string>()>;
KeySource device_uid_key_source();

inline constexpr std::size_t kQueueCapacity = 128000;
// The bytes of lines queued and not yet written, whatever their count: a burst of long lines (a
// script may log lines of any length) costs at most this much before lines are dropped.
inline constexpr std::size_t kQueueBytes = 64u * 1024u * 1024u;
inline constexpr std::size_t kFilesKept = 2;
// The bytes of entries one log file takes, the WARN about dropped lines included: two hours of
// files stay within what one debug-log reply to the runtime may carry (100 MiB).
inline constexpr std::uint64_t kFileBytes = 48u * 1024u * 1024u;

// The cipher both ways: XOR with the key stream of `iv`.
std::string apply_keystream(const Key& key, const Iv& iv, std::string_view data);
// One whole entry of `line` under `iv`.
std::string encode_entry(const Key& key, const Iv& iv, std::string_view line);

// The text of a run of entries; a trailing incomplete entry is left out, invalid UTF-8 becomes
// U+FFFD. Fails with "Entry too small to contain IV" on a length below 16.
std::expected<std::string, std::string> decrypt_entries(std::string_view bytes, const Key& key);
// The same, keeping the text of the entries before a failure next to the failure.
struct PartialText {
  std::string text;
  std::optional<std::string> failure;
};
PartialText decrypt_entries_partial(std::string_view bytes, const Key& key);
// The bytes of a whole file, or the read failure.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);
std::expected<std::string, std::string> decrypt_log_file(const std::filesystem::path& path,
                                                         const KeySource& key_source = device_uid_key_source());

// A file's bytes as stored, read piece by piece: the `size` it had when it was opened.
class FileBytesReader {
 public:
  static std::expected<FileBytesReader, std::string> open(const std::filesystem::path& path);
  FileBytesReader(FileBytesReader&& other) noexcept;
  FileBytesReader& operator=(FileBytesReader&&) = delete;
  ~FileBytesReader();

  std::uint64_t size() const { return size_; }
  // Reads no further than `size` bytes from now on.
  void limit(std::uint64_t size) { size_ = std::min(size_, size); }
  std::uint64_t offset() const { return offset_; }
  void rewind() { offset_ = 0; }
  // Up to `room` bytes: the count, 0 at the end, or the read failure.
  std::expected<std::size_t, std::string> read(char* into, std::size_t room);

 private:
  FileBytesReader(int fd, std::uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
  std::string path_;
};

// A log file's text read piece by piece (a megabyte of the file at a time), so that no file is held
// whole. `measure` reads it once and fixes where it ends: the entries of the file as it was then,
// up to a failure or an incomplete last entry. Every later pass (after `rewind`) yields exactly
// that text, the text `decrypt_entries_partial` gives for those bytes, even while the writer
// appends or the file is removed.
class EntryReader {
 public:
  static std::expected<EntryReader, std::string> open(const std::filesystem::path& path, const Key& key);
  EntryReader(EntryReader&& other) noexcept;
  EntryReader& operator=(EntryReader&&) = delete;
  ~EntryReader();

  struct Measured {
    std::uint64_t text_bytes = 0;
    std::optional<std::string> failure;  // "Entry too small to contain IV"
  };
  // `stop` is asked between pieces; when it answers true the pass ends with `stopped_text`.
  std::expected<Measured, std::string> measure(const std::function<bool()>& stop, const std::string& stopped_text);
  void rewind();
  // Up to `room` bytes of text: the count, 0 at the end, or the read failure.
  std::expected<std::size_t, std::string> read(char* into, std::size_t room);

 private:
  EntryReader(FileBytesReader file, const Key& key) : file_(std::move(file)), key_(key) {}
  // The text of the next piece into `text_`; false at the end.
  std::expected<bool, std::string> next_piece();

  FileBytesReader file_;
  Key key_;
  std::string raw_;           // read, not yet decrypted
  std::string carry_;         // the start of a UTF-8 sequence the next piece completes
  std::string text_;
  std::size_t text_at_ = 0;
  bool finished_ = false;
  std::optional<std::string> failure_;
};


// "logs.2024-06-11-12"
std::string log_file_name(std::chrono::system_clock::time_point when);
// Deletes the oldest files named "logs..." other than `current` (the file about to be opened) until
// at most `keep` of them remain. Oldest by the hour in the name; a name without one counts by its
// modification time.
void prune(const std::filesystem::path& dir, std::size_t keep, std::string_view current = {});

class EncryptedLogWriter {
 public:
  // Prunes, then opens the current hour's file (creating the directory, mode 0700, and the file,
  // mode 0600, as needed). Each file takes at most `file_bytes` of entries, counting what a file
  // opened again within its hour already holds.
  static std::expected<EncryptedLogWriter, std::string> open(std::filesystem::path dir, Key key,
                                                             const tarnwick::utils::WallClock& clock,
                                                             std::uint64_t file_bytes = kFileBytes);
  EncryptedLogWriter(EncryptedLogWriter&&) noexcept;
  EncryptedLogWriter& operator=(EncryptedLogWriter&&) noexcept;
  ~EncryptedLogWriter();

  // One line as one entry, rotating first when a new hour has begun; the failure text when the
  // line was not written (the file's bound among the reasons).
  std::expected<void, std::string> write(std::string_view line);

 private:
  EncryptedLogWriter(std::filesystem::path dir, Key key, const tarnwick::utils::WallClock& clock,
                     std::uint64_t file_bytes);
  std::expected<void, std::string> open_current(std::chrono::system_clock::time_point now);
  // Encrypts `line` and appends it as one entry, counting the bytes the file took.
  std::expected<void, std::string> append_entry(std::string_view line);
  // Closes the current file to lines, leaving the WARN entry where it fits.
  void close_to_lines(std::chrono::system_clock::time_point now);

  std::filesystem::path dir_;
  Key key_;
  const tarnwick::utils::WallClock* clock_;
  int fd_ = -1;
  std::chrono::system_clock::time_point next_hour_;
  std::uint64_t file_bytes_;
  std::uint64_t warning_bytes_;   // the WARN entry's size, kept free for it
  std::uint64_t used_ = 0;        // the current file's bytes
  bool closed_to_lines_ = false;  // until the next hour's file
};

// The non-blocking front: lines go into a bounded queue that one thread drains into the writer.
// A line that finds the queue full (by count, or by the bytes of the lines not yet written) is
// dropped. Lines still queued are written when it is destroyed.
class LogWriterThread {
 public:
  LogWriterThread(EncryptedLogWriter writer, std::size_t capacity = kQueueCapacity,
                  std::size_t capacity_bytes = kQueueBytes);
  ~LogWriterThread();
  LogWriterThread(const LogWriterThread&) = delete;
  LogWriterThread& operator=(const LogWriterThread&) = delete;

  // False when the line was dropped.
  bool push(std::string line);
  // Blocks until every line queued so far has been written (tests and orderly exits).
  void flush();
  // Writes what is queued and ends the thread; lines pushed afterwards are dropped.
  void close();
  std::uint64_t dropped() const;

 private:
  void run();

  EncryptedLogWriter writer_;
  std::size_t capacity_;
  std::size_t capacity_bytes_;
  std::size_t unwritten_bytes_ = 0;  // queued, or taken by the thread and not yet written
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  std::uint64_t dropped_ = 0;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// Derives the key, opens the writer in `dir` and starts its thread.
std::expected<std::unique_ptr<LogWriterThread>, std::string> create_log_writer(
    const std::filesystem::path& dir, const tarnwick::utils::WallClock& clock = tarnwick::utils::system_wall_clock(),
    const KeySource& key_source = device_uid_key_source());

}  // namespace tarnwick_desktop::logging::encryption
