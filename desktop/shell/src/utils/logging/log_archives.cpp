#include "desktop/shell/src/utils/logging/log_archives.hpp"

#include <fmt/format.h>

#include <fstream>
#include <vector>

#include "desktop/shell/src/utils/logging/debug_context.hpp"
#include "desktop/shell/src/utils/logging/logging_system.hpp"
#include "runtime/src/utils/api/http.hpp"
#include "runtime/src/utils/zip_archive.hpp"

namespace tarnwick_desktop::logging::logging_system {
namespace fs = std::filesystem;
namespace {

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

std::int64_t archive_time(const ArchiveSources& sources) {
  return std::chrono::duration_cast<std::chrono::seconds>(sources.clock->now().time_since_epoch()).count();
}

std::expected<std::string, std::string> finish(std::vector<tarnwick::zip::Entry> entries, const ArchiveSources& sources,
                                               std::int64_t when) {
  entries.push_back({"context", sources.debug_context ? sources.debug_context() : std::string("null"), when});
  return tarnwick::zip::write_archive(entries);
}

std::expected<std::string, std::string> archive_folder(const ArchiveSources& sources, bool decrypt) {
  auto dir = folder(sources);
  if (!dir) return std::unexpected(dir.error());
  auto files = list_files(*dir);
  if (!files) return std::unexpected(files.error());
  const std::int64_t when = archive_time(sources);
  std::optional<encryption::Key> key;
  if (decrypt) {
    auto derived = sources.key_source();
    if (!derived) return std::unexpected(derived.error());
    key = *derived;
  }
  std::vector<tarnwick::zip::Entry> entries;
  for (const Listed& file : *files) {
    auto bytes = encryption::read_whole_file(file.path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!decrypt) {
      entries.push_back({file.name, std::move(*bytes), when});
      continue;
    }
    auto text = encryption::decrypt_entries_partial(*bytes, *key);
    // One damaged file must not cost support every other file: keep what decrypted, marked.
    entries.push_back({text.failure ? file.name + std::string(kUndecryptableSuffix) : file.name, std::move(text.text), when});
  }
  if (key) key->fill(0);
  return finish(std::move(entries), sources, when);
}

}  // namespace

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

std::expected<std::string, std::string> zip_all_logs(const ArchiveSources& sources) {
  return archive_folder(sources, true);
}

std::expected<void, std::string> merge_log_files(const ArchiveSources& sources, std::string_view name) {
  if (auto ok = check_requested_name(name); !ok) return ok;
  auto dir = folder(sources);
  if (!dir) return std::unexpected(dir.error());
  auto files = list_files(*dir);
  if (!files) return std::unexpected(files.error());
  std::string merged;
  for (const Listed& file : *files) {
    if (!file.name.starts_with("logs")) continue;
    auto bytes = encryption::read_whole_file(file.path);
    if (!bytes) return std::unexpected(bytes.error());
    merged += *bytes;
  }
  const fs::path target = *dir / std::string(name);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(merged.data(), static_cast<std::streamsize>(merged.size()));
  out.close();
  if (!out) return std::unexpected(fmt::format("cannot write {}", target.string()));
  return {};
}

std::expected<std::string, std::string> zip_log_file(const ArchiveSources& sources, std::string_view name) {
  if (auto ok = check_requested_name(name); !ok) return std::unexpected(ok.error());
  auto dir = folder(sources);
  if (!dir) return std::unexpected(dir.error());
  const std::int64_t when = archive_time(sources);
  auto text = encryption::decrypt_log_file(*dir / std::string(name), sources.key_source);
  if (!text) return std::unexpected(text.error());
  std::vector<tarnwick::zip::Entry> entries;
  entries.push_back({std::string(name), std::move(*text), when});
  return finish(std::move(entries), sources, when);
}

std::expected<void, std::string> save_logs_to_file(const ArchiveSources& sources, const fs::path& destination) {
  auto archive = archive_folder(sources, false);
  if (!archive) return std::unexpected(archive.error());
  // Written beside the destination and moved over it, so a failed write leaves no partial archive.
  fs::path partial = destination;
  partial += ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(archive->data(), static_cast<std::streamsize>(archive->size()));
    out.close();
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
  s.log_dir = log_dir().value_or(fs::path());
  s.key_source = encryption::device_uid_key_source();
  s.debug_context = [] { return debug_context::get_debug_context(); };
  return s;
}

std::expected<std::string, std::string> zip_all_logs() { return zip_all_logs(process_archive_sources()); }
std::expected<void, std::string> merge_log_files(std::string_view name) {
  return merge_log_files(process_archive_sources(), name);
}
std::expected<std::string, std::string> zip_log_file(std::string_view name) {
  return zip_log_file(process_archive_sources(), name);
}
std::expected<void, std::string> save_logs_to_file(const fs::path& destination) {
  return save_logs_to_file(process_archive_sources(), destination);
}

}  // namespace tarnwick_desktop::logging::logging_system
