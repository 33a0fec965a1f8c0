// ZIP archives of the log folder for support: every log file decrypted to text (or, for a saved
// file, as stored), then the entry "context" with the debug context. All entries are bzip2 and
// carry the time the archive was started.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/shell/src/utils/logging/encryption.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick_desktop::logging::logging_system {

// What an archive is built from; the process-wide functions below use the started log folder, the
// device UID and the live debug context.
struct ArchiveSources {
  std::filesystem::path log_dir;
  encryption::KeySource key_source;
  std::function<std::string()> debug_context;
  const tarnwick::utils::WallClock* clock = &tarnwick::utils::system_wall_clock();
};

// Asked between files and between pieces of a file while an archive or a merged file is made:
// true stops the work, which then fails with `kStoppedText` and leaves nothing behind.
using StopCheck = std::function<bool()>;
inline constexpr const char* kStoppedText = "the archive was stopped before it was finished";

// A requested name must be a plain file name that does not begin with "logs" (a merged file of
// that name would itself be merged, and pruned, as a log file). The refusal's text, or nothing.
std::expected<void, std::string> check_requested_name(std::string_view name);

// Every regular file of the folder, in listing order, decrypted; a file that fails to decrypt is
// archived as "<name>.undecryptable" with the text before the failure.
// Files are read a piece at a time: only the archive being made is held in memory.
std::expected<std::string, std::string> zip_all_logs(const ArchiveSources& sources, const StopCheck& stop = {});
// Writes the file `name` holding the bytes of every log file ("logs...") one after the other. It
// replaces an earlier one whole, and a failed or stopped merge leaves the earlier one as it was.
std::expected<void, std::string> merge_log_files(const ArchiveSources& sources, std::string_view name,
                                                 const StopCheck& stop = {});
// The archive of the one file `name`, decrypted, and the context.
std::expected<std::string, std::string> zip_log_file(const ArchiveSources& sources, std::string_view name,
                                                     const StopCheck& stop = {});
// The files as stored (still encrypted) and the context, written to `destination` whole or not at all.
std::expected<void, std::string> save_logs_to_file(const ArchiveSources& sources,
                                                   const std::filesystem::path& destination);

// The same on the started logging system's folder.
ArchiveSources process_archive_sources();
std::expected<std::string, std::string> zip_all_logs(const StopCheck& stop = {});
std::expected<void, std::string> merge_log_files(std::string_view name, const StopCheck& stop = {});
std::expected<std::string, std::string> zip_log_file(std::string_view name, const StopCheck& stop = {});
std::expected<void, std::string> save_logs_to_file(const std::filesystem::path& destination);

}  // namespace tarnwick_desktop::logging::logging_system
