/*
 * Builds support archives of the log folder and merges its log files. Each archived file becomes a
 * streamed zip entry, either its stored bytes or its decrypted text, read through a shared reader
 * while the archive is written, and a "context" entry is appended last. Where a stop callback is
 * given, each step checks it and fails with kStoppedText once it reports true. Files written to
 * disk go to a neighbouring partial file first and are renamed over the target only on success.
 */
#include "desktop/shell/src/utils/logging/log_archives.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/shell/src/utils/logging/debug_context.hpp"
#include "desktop/shell/src/utils/logging/logging_system.hpp"
#include "runtime/src/utils/api/http.hpp"
#include "runtime/src/utils/zip_archive.hpp"

namespace tarnwick_desktop::logging::logging_system {
namespace fs = std::filesystem;
namespace {

// Appended to an entry name when its file decrypted only in part: "x" becomes "x.undecryptable".
constexpr std::string_view kUndecryptableSuffix = ".undecryptable";

std::expected<fs::path, std::string> folder(const ArchiveSources& sources) {
  if (sources.log_dir.empty()) return std::unexpected(std::string("the log folder is not known: logging has not started"));
  return sources.log_dir;
}

struct Listed {
  std::string name;  // as UTF-8 text
  fs::path path;
};

// The regular files of the folder in listing order; what cannot be read as a file is left out.
std::expected<std::vector<Listed>, std::string> list_files(const fs::path& dir) {
  // A folder that cannot be opened fails the call; an entry whose type cannot be read counts as
  // not a regular file and is skipped. Names are converted to UTF-8 lossily, so an odd file name
  // still yields text.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
  std::vector<Listed> files;
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    files.push_back({tarnwick::utils::api::utf8_lossy(entry.path().filename().string()), entry.path()});
  }
  return files;
}

// Writes until every byte is out, retrying after a signal interruption; an error or a zero-byte
// write returns false, possibly with part of the data already written.
bool write_all(int fd, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// Whole seconds since the epoch from the sources' clock; each call takes this once, so all entries
// of one archive share a time.
std::int64_t archive_time(const ArchiveSources& sources) {
  return std::chrono::duration_cast<std::chrono::seconds>(sources.clock->now().time_since_epoch()).count();
}

bool stopped(const StopCheck& stop) { return stop && stop(); }

// An entry that reads `reader` (an EntryReader or a FileBytesReader) while it is compressed.
template <class Reader>
tarnwick::zip::StreamedEntry file_entry(std::string name, std::uint64_t size, std::int64_t when,
                                        std::shared_ptr<Reader> reader, const StopCheck& stop) {
  // Both callbacks hold the reader by shared pointer, so the reader lives as long as the entry.
  // The first callback rewinds it before its bytes are read and the second reads into the writer's
  // buffer; each fails once the stop check does.
  return {std::move(name), size, when,
          [reader, stop]() -> std::expected<void, std::string> {
            if (stopped(stop)) return std::unexpected(std::string(kStoppedText));
            reader->rewind();
            return {};
          },
          [reader, stop](char* into, std::size_t room) -> std::expected<std::size_t, std::string> {
            if (stopped(stop)) return std::unexpected(std::string(kStoppedText));
            return reader->read(into, room);
          }};
}

// A file's decrypted text as an entry: measured first, so that its name says whether all of it
// decrypted and its size is known before it is compressed.
struct DecryptedEntry {
  tarnwick::zip::StreamedEntry entry;
  std::optional<std::string> failure;
};
std::expected<DecryptedEntry, std::string> decrypted_entry(std::string name, const fs::path& path,
                                                           const encryption::Key& key, std::int64_t when,
                                                           const StopCheck& stop) {
  // The file is read twice: measure decrypts all of it once to learn the text size and whether any
  // part failed, and the entry reads it again from the start while it is compressed.
  auto opened = encryption::EntryReader::open(path, key);
  if (!opened) return std::unexpected(opened.error());
  auto reader = std::make_shared<encryption::EntryReader>(std::move(*opened));
  auto measured = reader->measure(stop, kStoppedText);
  if (!measured) return std::unexpected(measured.error());
  return DecryptedEntry{file_entry(std::move(name), measured->text_bytes, when, reader, stop), measured->failure};
}

std::expected<std::string, std::string> finish(std::vector<tarnwick::zip::StreamedEntry> entries,
                                               const ArchiveSources& sources, std::int64_t when, const StopCheck& stop) {
  if (stopped(stop)) return std::unexpected(std::string(kStoppedText));
  // Without a debug context source the entry holds the text "null"; it is pushed after every file
  // entry, so "context" comes last.
  auto context = std::make_shared<const std::string>(sources.debug_context ? sources.debug_context() : std::string("null"));
  entries.push_back(tarnwick::zip::streamed_from_memory("context", std::move(context), when));
  return tarnwick::zip::write_streamed_archive(std::move(entries));
}

std::expected<std::string, std::string> archive_folder(const ArchiveSources& sources, bool decrypt, const StopCheck& stop) {
  auto dir = folder(sources);
  if (!dir) return std::unexpected(dir.error());
  auto files = list_files(*dir);
  if (!files) return std::unexpected(files.error());
  const std::int64_t when = archive_time(sources);
  // The key is derived once for the whole folder and only when decrypting; a failing key source
  // fails the call before any file is opened.
  std::optional<encryption::Key> key;
  if (decrypt) {
    auto derived = sources.key_source();
    if (!derived) return std::unexpected(derived.error());
    key = *derived;
  }
  std::vector<tarnwick::zip::StreamedEntry> entries;
  std::expected<void, std::string> outcome;
  for (const Listed& file : *files) {
    // The first failure, a stop included, ends the loop, and the entries built so far are dropped.
    if (stopped(stop)) {
      outcome = std::unexpected(std::string(kStoppedText));
      break;
    }
    // Raw mode copies each file's bytes as stored, with the entry size taken from the open reader.
    if (!decrypt) {
      auto opened = encryption::FileBytesReader::open(file.path);
      if (!opened) {
        outcome = std::unexpected(opened.error());
        break;
      }
      auto reader = std::make_shared<encryption::FileBytesReader>(std::move(*opened));
      const std::uint64_t size = reader->size();
      entries.push_back(file_entry(file.name, size, when, std::move(reader), stop));
      continue;
    }
    auto text = decrypted_entry(file.name, file.path, *key, when, stop);
    if (!text) {
      outcome = std::unexpected(text.error());
      break;
    }
    // One damaged file must not cost support every other file: keep what decrypted, marked.
    if (text->failure) text->entry.name += kUndecryptableSuffix;
    entries.push_back(std::move(text->entry));
  }
  // Cleared before either return, so the derived key is zeroed whatever the loop's outcome.
  if (key) key->fill(0);
  if (!outcome) return std::unexpected(outcome.error());
  return finish(std::move(entries), sources, when, stop);
}

}  // namespace

// Refuses names that could reach outside the folder or collide with log files. That means an empty
// name, "." or "..", any slash, backslash or NUL (hence the explicit length 3), a drive such as
// "C:x", and anything starting with "logs". So "report.txt" passes and "logs.zip" does not.
std::expected<void, std::string> check_requested_name(std::string_view name) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid log name '{}': {}", name, why));
  };
  if (name.empty() || name == "." || name == "..") return refuse("not a file name");
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return refuse("it holds a path separator");
  if (name.size() >= 2 && name[1] == ':') return refuse("it names a drive");
  if (name.starts_with("logs")) return refuse("names beginning with \"logs\" are kept for the log files");
  return {};
}

std::expected<std::string, std::string> zip_all_logs(const ArchiveSources& sources, const StopCheck& stop) {
  return archive_folder(sources, true, stop);
}

std::expected<void, std::string> merge_log_files(const ArchiveSources& sources, std::string_view name,
                                                 const StopCheck& stop) {
  if (auto ok = check_requested_name(name); !ok) return ok;
  auto dir = folder(sources);
  if (!dir) return std::unexpected(dir.error());
  auto files = list_files(*dir);
  if (!files) return std::unexpected(files.error());
  // Written beside the target and moved over it: a merge that fails or is stopped halfway leaves
  // the earlier merged file whole. The name begins with a dot and never with "logs", so no merge
  // takes it for a log file.
  const fs::path target = *dir / std::string(name);
  const fs::path partial = *dir / ("." + std::string(name) + ".merging");
  // O_NOFOLLOW refuses a symbolic link at the partial path, O_TRUNC drops whatever an earlier
  // stopped merge left there, and 0600 keeps the file to its owner.
  const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return std::unexpected(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
  std::expected<void, std::string> outcome;
  // Copied through one 1 MiB buffer, so memory use does not grow with file size.
  std::vector<char> piece(1 << 20);
  for (const Listed& file : *files) {
    // Only files whose names start with "logs" are merged, as stored bytes and in the unsorted
    // listing order. Because a requested name may not start with "logs", the target never feeds
    // into its own merge.
    if (!file.name.starts_with("logs")) continue;
    if (stopped(stop)) {
      outcome = std::unexpected(std::string(kStoppedText));
      break;
    }
    auto reader = encryption::FileBytesReader::open(file.path);
    if (!reader) {
      outcome = std::unexpected(reader.error());
      break;
    }
    // Reads until a read returns zero or fails; a failed write sets the error, and the loop
    // condition then ends the loop.
    while (outcome) {
      if (stopped(stop)) {
        outcome = std::unexpected(std::string(kStoppedText));
        break;
      }
      auto got = reader->read(piece.data(), piece.size());
      if (!got) outcome = std::unexpected(got.error());
      if (!got || *got == 0) break;
      if (!write_all(out, piece.data(), *got)) outcome = std::unexpected(fmt::format("cannot write {}", target.string()));
    }
    if (!outcome) break;
  }
  // A close failure is reported only when nothing failed earlier, so the first error is the one
  // returned.
  if (::close(out) != 0 && outcome) outcome = std::unexpected(fmt::format("cannot write {}", target.string()));
  std::error_code ec;
  if (outcome) {
    fs::rename(partial, target, ec);
    if (ec) outcome = std::unexpected(fmt::format("cannot write {}: {}", target.string(), ec.message()));
  }
  // On any failure the partial file is removed and the existing target stays untouched.
  if (!outcome) fs::remove(partial, ec);
  return outcome;
}

std::expected<std::string, std::string> zip_log_file(const ArchiveSources& sources, std::string_view name,
                                                     const StopCheck& stop) {
  if (auto ok = check_requested_name(name); !ok) return std::unexpected(ok.error());
  auto dir = folder(sources);
  if (!dir) return std::unexpected(dir.error());
  const std::int64_t when = archive_time(sources);
  auto key = sources.key_source();
  if (!key) return std::unexpected(key.error());
  auto text = decrypted_entry(std::string(name), *dir / std::string(name), *key, when, stop);
  // Cleared right after the entry is built and before the result is checked, so every later path
  // leaves it zeroed.
  key->fill(0);
  if (!text) return std::unexpected(text.error());
  // Unlike a whole-folder archive, a file that decrypts only in part fails the call with its
  // failure text instead of being kept under a marked name.
  if (text->failure) return std::unexpected(*text->failure);
  std::vector<tarnwick::zip::StreamedEntry> entries;
  entries.push_back(std::move(text->entry));
  return finish(std::move(entries), sources, when, stop);
}

std::expected<void, std::string> save_logs_to_file(const ArchiveSources& sources, const fs::path& destination) {
  // Holds stored, undecrypted files with no stop check; the whole archive is built in memory
  // before anything is written.
  auto archive = archive_folder(sources, false, {});
  if (!archive) return std::unexpected(archive.error());
  // Written beside the destination and moved over it, so a failed write leaves no partial archive.
  fs::path partial = destination;
  // The partial file is the destination with ".part" appended: "out.zip" becomes "out.zip.part".
  partial += ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(archive->data(), static_cast<std::streamsize>(archive->size()));
    out.close();
    // Checked after close, so a failure to open, write or flush all end up here.
    if (!out) {
      std::error_code ec;
      fs::remove(partial, ec);
      return std::unexpected(fmt::format("cannot write {}", destination.string()));
    }
  }
  std::error_code ec;
  fs::rename(partial, destination, ec);
  if (ec) {
    fs::remove(partial, ec);
    return std::unexpected(fmt::format("cannot write {}: {}", destination.string(), ec.message()));
  }
  return {};
}

ArchiveSources process_archive_sources() {
  ArchiveSources s;
  // An unknown log folder becomes an empty path, which folder() turns into an error when it is
  // used.
  s.log_dir = log_dir().value_or(fs::path());
  s.key_source = encryption::device_uid_key_source();
  s.debug_context = [] { return debug_context::get_debug_context(); };
  return s;
}

std::expected<std::string, std::string> zip_all_logs(const StopCheck& stop) {
  return zip_all_logs(process_archive_sources(), stop);
}
std::expected<void, std::string> merge_log_files(std::string_view name, const StopCheck& stop) {
  return merge_log_files(process_archive_sources(), name, stop);
}
std::expected<std::string, std::string> zip_log_file(std::string_view name, const StopCheck& stop) {
  return zip_log_file(process_archive_sources(), name, stop);
}
std::expected<void, std::string> save_logs_to_file(const fs::path& destination) {
  return save_logs_to_file(process_archive_sources(), destination);
}

}  // namespace tarnwick_desktop::logging::logging_system
