/*
 * Builds ZIP archives wholly in memory with libzip. write_streamed_archive opens an archive over
 * an empty buffer source and adds each entry as a function source. It sets bzip2 compression and
 * an MS-DOS timestamp on each entry. zip_close then pulls every entry's bytes through
 * entry_source_callback, and read_source copies the finished buffer out. write_archive turns
 * in-memory entries into streamed ones through streamed_from_memory. All EntrySource objects share
 * one first_failure slot with the writer, so the first entry failure's own text replaces libzip's
 * generic read error in the result.
 */
#include "runtime/src/utils/zip_archive.hpp"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

namespace tarnwick::zip {
namespace {

constexpr int kBzip2Level = 6;  // 600 kB blocks; libzip uses bzip2's work factor 30

// Copies the text before zip_error_fini releases the error.
std::string error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// The archive keeps its own error, so nothing is finalised here.
std::string archive_error(::zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceFree>;

// Reads the whole content of a source that holds a finished archive.
std::expected<std::string, std::string> read_source(zip_source_t* source) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(source, &stat) < 0 || !(stat.valid & ZIP_STAT_SIZE)) {
    return std::unexpected(std::string("cannot size the archive: ") + zip_error_strerror(zip_source_error(source)));
  }
  if (zip_source_open(source) < 0) {
    return std::unexpected(std::string("cannot read the archive: ") + zip_error_strerror(zip_source_error(source)));
  }
  // Sized from the stat above; zip_source_read may return fewer bytes than asked, hence the loop.
  std::string bytes(stat.size, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const zip_int64_t n = zip_source_read(source, bytes.data() + done, bytes.size() - done);
    // End of data and a read error both stop the loop; the size check below turns either into a
    // failure.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Closed before the check, so the source is closed on a short read too.
  zip_source_close(source);
  if (done != bytes.size()) return std::unexpected(std::string("short read of the archive"));
  return bytes;
}

// What libzip reads one streamed entry through. The first failure of any entry is kept for the
// caller: libzip reports only that a read failed.
struct EntrySource {
  // Points into the caller's entries vector, which must stay unresized while libzip holds this
  // source.
  StreamedEntry* entry;
  // Shared by every entry's source and by the writer, which returns it in place of libzip's text.
  std::optional<std::string>* first_failure;
  // Bytes handed to libzip since the last open, measured against the declared size.
  std::uint64_t done = 0;
  // Copied out to libzip on ZIP_SOURCE_ERROR.
  zip_error_t error{};
};

// Keeps only the first text across all entries, then signals libzip a read error with -1.
zip_int64_t source_failed(EntrySource& source, std::string text) {
  if (!*source.first_failure) *source.first_failure = std::move(text);
  zip_error_set(&source.error, ZIP_ER_READ, 0);
  return -1;
}

zip_int64_t entry_source_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& source = *static_cast<EntrySource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN: {
      // Counting restarts here because the writer may open and read an entry again.
      source.done = 0;
      if (auto opened = source.entry->open(); !opened) return source_failed(source, std::move(opened.error()));
      return 0;
    }
    case ZIP_SOURCE_READ: {
      // Once the declared size is delivered, 0 (end of data) is returned without asking the entry
      // for more.
      const std::uint64_t left = source.entry->size - source.done;
      const std::size_t room = static_cast<std::size_t>(std::min<zip_uint64_t>(length, left));
      if (room == 0) return 0;
      auto n = source.entry->read(static_cast<char*>(data), room);
      if (!n) return source_failed(source, std::move(n.error()));
      // Zero bytes before the end, or more than asked, means the data no longer matches the
      // declared size: with size 100, a 0 after 60 bytes fails here.
      if (*n == 0 || *n > room) return source_failed(source, "entry " + source.entry->name + " changed while it was archived");
      source.done += *n;
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    // Only the size is reported, taken from the declared value rather than from the data.
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = source.entry->size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source.error, data, length);
    case ZIP_SOURCE_FREE:
      // Frees only the error; the EntrySource itself belongs to the writer's sources vector.
      zip_error_fini(&source.error);
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Lists exactly the commands handled above; any other reaches the default and fails as
      // unsupported.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

// Packs the date as (year - 1980) << 9 | month << 5 | day and the time as hours << 11 | minutes <<
// 5 | seconds / 2, so seconds have 2-second resolution: 13:45:31 gives 26624 + 1440 + 15 = 28079.
DosTime dos_time_from_unix(std::int64_t unix_seconds) {
  using namespace std::chrono;
  constexpr DosTime kEpoch{0, (0 << 9) | (1 << 5) | 1};  // 1980-01-01 00:00:00
  const sys_seconds when{seconds{unix_seconds}};
  // floor rather than truncation keeps negative times on the earlier day, so the time of day is
  // never negative.
  const auto day = floor<days>(when);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  // The year field has 7 bits, offsets 0 to 127, which is 1980 to 2107.
  if (y < 1980 || y > 2107) return kEpoch;
  const hh_mm_ss hms{when - day};
  const auto date = static_cast<std::uint16_t>(((y - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                               static_cast<unsigned>(ymd.day()));
  const auto time = static_cast<std::uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                               (hms.seconds().count() / 2));
  return DosTime{time, date};
}

StreamedEntry streamed_from_memory(std::string name, std::shared_ptr<const std::string> data,
                                   std::int64_t modified_unix_seconds) {
  // Shared by both lambdas, which are copied into std::function, so the rewind in open reaches the
  // read position.
  auto at = std::make_shared<std::size_t>(0);
  const std::uint64_t size = data->size();
  return {std::move(name), size, modified_unix_seconds,
          [at]() -> std::expected<void, std::string> {
            *at = 0;
            return {};
          },
          [at, data = std::move(data)](char* into, std::size_t room) -> std::expected<std::size_t, std::string> {
            // At the end n is 0, which the callback treats as a failure only if the declared size
            // is not yet reached.
            const std::size_t n = std::min(room, data->size() - *at);
            std::memcpy(into, data->data() + *at, n);
            *at += n;
            return n;
          }};
}

std::expected<std::string, std::string> write_archive(const std::vector<Entry>& entries) {
  std::vector<StreamedEntry> streamed;
  streamed.reserve(entries.size());
  for (const Entry& entry : entries) {
    // The entry data outlives the writing, so it is read in place (the deleter owns nothing).
    streamed.push_back(streamed_from_memory(entry.name, std::shared_ptr<const std::string>(&entry.data, [](const std::string*) {}),
                                            entry.modified_unix_seconds));
  }
  // Writing finishes before this returns, so the borrowed entry data stays valid throughout.
  return write_streamed_archive(std::move(streamed));
}

std::expected<std::string, std::string> write_streamed_archive(std::vector<StreamedEntry> entries) {
  // libzip removes an archive left without entries instead of writing one: an empty ZIP is its
  // end-of-central-directory record alone.
  if (entries.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  zip_error_t error;
  zip_error_init(&error);
  // An empty buffer source that the archive writes into, owned through SourcePtr.
  SourcePtr buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return std::unexpected(error_text(&error));
  ::zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (!archive) return std::unexpected(error_text(&error));
  // Past this point failures are read from the archive, not from this error.
  zip_error_fini(&error);
  // The archive takes a reference on the buffer when it closes; keep ours to read the bytes after.
  zip_source_keep(buffer.get());

  std::optional<std::string> first_failure;
  // Each EntrySource must outlive zip_close, where libzip calls the callbacks.
  std::vector<std::unique_ptr<EntrySource>> sources;
  auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
    // Drops the archive without writing it. An entry's own failure text wins because libzip
    // reports it only as a read error.
    zip_discard(archive);
    return std::unexpected(first_failure.value_or(std::move(text)));
  };
  for (StreamedEntry& entry : entries) {
    // Pointers into entries stay valid because the vector is not resized in this loop.
    sources.push_back(std::make_unique<EntrySource>(EntrySource{&entry, &first_failure}));
    zip_source_t* data = zip_source_function(archive, entry_source_callback, sources.back().get());
    if (!data) return fail("cannot add entry " + entry.name + ": " + archive_error(archive));
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive did not take the source when the add failed, so it is freed here.
      zip_source_free(data);
      return fail("cannot add entry " + entry.name + ": " + archive_error(archive));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    const DosTime dos = dos_time_from_unix(entry.modified_unix_seconds);
    if (zip_set_file_compression(archive, at, ZIP_CM_BZIP2, kBzip2Level) < 0 ||
        zip_file_set_dostime(archive, at, dos.time, dos.date, 0) < 0) {
      return fail("cannot set options of entry " + entry.name + ": " + archive_error(archive));
    }
  }
  // Compression and every entry callback run inside zip_close, so an entry's failure shows up
  // here.
  if (zip_close(archive) < 0) return fail("cannot finish the archive: " + archive_error(archive));
  // The extra reference taken with zip_source_keep keeps the buffer readable after the archive has
  // closed.
  return read_source(buffer.get());
}

}  // namespace tarnwick::zip
