/*
 * Moves secrets from old plain files in the app data directory into the secret store, in two steps
 * that run in order. First the private key file goes into the vault, and then the program state
 * file is stored as a provisioned device. A missing, unreadable or malformed old file is logged or
 * ignored, and the run still succeeds. Failures to store or to delete after storing are returned
 * as error text. The data directory is looked up again before each deletion, so a lookup that
 * fails only then is reported.
 */
#include "desktop/shell/src/utils/migrations/program_state_to_stronghold.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "desktop/shell/src/utils/migrations/provisioned_device.hpp"
#include "desktop/shell/src/utils/provisioned_device/stored_provisioned_device.hpp"
#include "desktop/shell/src/utils/secret_store/secret_store.hpp"
#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/text_encoding.hpp"
#include "runtime/src/utils/wipe.hpp"

namespace tarnwick_desktop::utils::migrations::program_state_to_stronghold {
namespace {

// Log target of every message written here.
constexpr std::string_view kMigrationTarget = "tarnwick_desktop::utils::migrations::program_state_to_stronghold";
constexpr std::size_t kStateReadBuffer = 8192;

// e.g. ENOENT gives "No such file or directory (os error 2)".
std::string migration_io_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The error kind in words, for the log's `error_kind`.
std::string migration_io_kind(int err) {
  // Errors not listed fall back to "uncategorized error".
  switch (err) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case ELOOP: return "filesystem loop or indirection limit";
    case ENAMETOOLONG: return "invalid filename";
    case EINTR: return "operation interrupted";
    default: return "uncategorized error";
  }
}

// Closes the descriptor on scope exit, so every early return in a caller still closes it.
struct MigrationFd {
  int fd = -1;
  ~MigrationFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `path` into `file`, or the errno of the failure. A folder is refused here: reading it could
// only fail later.
std::expected<void, int> open_for_reading(const std::filesystem::path& path, MigrationFd& file) {
  // If fstat fails or the path is a directory, the descriptor stays in `file` and is closed by its
  // destructor.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  return {};
}

// The text may be the private key: a buffer it outgrows, the read buffer, and the text on a failed
// read are wiped before they go.
std::expected<std::string, int> read_rest(int fd) {
  // Growth is done by hand so the old allocation is wiped before it is freed: with capacity 15 and
  // size 10, reading 8192 bytes reserves max(30, 8202) = 8202.
  std::string text;
  char buffer[kStateReadBuffer];
  struct WipeBuffer {
    char* bytes;
    ~WipeBuffer() { tarnwick::wipe(bytes, kStateReadBuffer); }
  } wipe_buffer{buffer};
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      if (text.size() + got > text.capacity()) {
        std::string grown;
        grown.reserve(std::max(2 * text.capacity(), text.size() + got));
        grown.append(text);
        tarnwick::wipe(text);
        text = std::move(grown);
      }
      text.append(buffer, got);
      continue;
    }
    // End of file returns the text; EINTR retries the read.
    if (n == 0) return text;
    if (errno == EINTR) continue;
    const int error = errno;
    tarnwick::wipe(text);
    return std::unexpected(error);
  }
}

// Deletes `path`; a file already gone counts as deleted.
std::expected<void, std::string> remove_if_present(const std::filesystem::path& path) {
  // ENOENT counts as success, so a second run over a removed file does not fail.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(migration_io_text(errno));
}

// Step A. The key file goes whenever the key is in the vault, so a key stored by an earlier run
// that could not delete the file does not stay on disk in plain text.
std::expected<void, std::string> migrate_private_key(const secret_store::SecretAccess& secrets,
                                                     const DataDirLookup& data_dir) {
  // A failed vault read skips the step without error. A key already in the vault has its copy
  // wiped and the file deleted.
  auto stored = secrets.get(kPrivateKeySecret);
  if (!stored) return {};
  if (stored->has_value()) {
    tarnwick::wipe(**stored);
    auto dir = data_dir();
    if (!dir) return {};
    return remove_if_present(*dir / std::string(kPrivateKeyFile));
  }
  auto dir = data_dir();
  if (!dir) return {};
  MigrationFd file;
  // Any failure to open, read or validate the key leaves the file in place and the step succeeds.
  if (!open_for_reading(*dir / std::string(kPrivateKeyFile), file)) return {};
  auto key = read_rest(file.fd);
  if (!key) return {};
  if (!tarnwick::text_encoding::is_valid_utf8(*key)) {
    tarnwick::wipe(*key);
    return {};
  }
  // The key is wiped whether or not storing worked; a store failure keeps the file and is
  // returned.
  auto put = secrets.store(kPrivateKeySecret, *key);
  tarnwick::wipe(*key);
  if (!put) return std::unexpected(std::move(put.error()));
  auto again = data_dir();
  if (!again) return std::unexpected("Could not retrieve App DATA_DIR: " + again.error());
  return remove_if_present(*again / std::string(kPrivateKeyFile));
}

// Debug text of the open state file, built from fd and path with fixed read and write values, for
// the trace log.
std::string file_debug_text(int fd, const std::filesystem::path& path) {
  return tarnwick::debug::Struct("File")
      .field("fd", std::to_string(fd))
      .field("path", tarnwick::debug::str(path.string()))
      .field("read", "true")
      .field("write", "false")
      .finish();
}

// Step B.
std::expected<void, std::string> migrate_program_state(const secret_store::SecretAccess& secrets,
                                                       const DataDirLookup& data_dir) {
  auto dir = data_dir();
  if (!dir) return {};
  const auto path = *dir / std::string(kProgramStateFile);
  tarnwick::log::trace(kMigrationTarget, fmt::format("Trying to open state file at {}", tarnwick::debug::str(path.string())));
  MigrationFd file;
  // A missing file is logged at info, any other open failure at error; both end the step
  // successfully.
  if (auto opened = open_for_reading(path, file); !opened) {
    if (opened.error() == ENOENT) {
      tarnwick::log::info(kMigrationTarget, "No existing program state found on filesystem.");
    } else {
      tarnwick::log::error(kMigrationTarget, "Unhandled error while reading program state from file system",
                           {{"error", migration_io_text(opened.error())}, {"error_kind", migration_io_kind(opened.error())}});
    }
    return {};
  }
  tarnwick::log::trace(kMigrationTarget, fmt::format("Using program state file: {}", file_debug_text(file.fd, path)));

  // A read failure and a parse failure both lead to deleting the file below.
  std::string parse_error;
  std::optional<ProvisionedDevice> device;
  if (auto text = read_rest(file.fd); !text) {
    parse_error = migration_io_text(text.error());
  } else if (auto parsed = ProvisionedDevice::from_json(*text); !parsed) {
    parse_error = parsed.error().to_string();
  } else {
    device = std::move(*parsed);
  }
  if (!device) {
    tarnwick::log::warn(kMigrationTarget,
                        fmt::format("Error while interpreting the contents of the program state file, removing it: {}", parse_error));
    // Any failure of the deletion is logged, a file already gone included; the run still succeeds.
    std::string failure;
    // Here any unlink failure is logged, ENOENT included, and the step still succeeds.
    if (auto again = data_dir(); !again) {
      failure = again.error();
    } else if (::unlink((*again / std::string(kProgramStateFile)).c_str()) != 0) {
      failure = migration_io_text(errno);
    }
    if (!failure.empty()) tarnwick::log::error(kMigrationTarget, "Failed to delete program state file", {{"error", failure}});
    return {};
  }

  tarnwick::log::trace(kMigrationTarget, fmt::format("Using program state file {}", debug_text(*device)));
  tarnwick::log::info(kMigrationTarget, fmt::format("Using program state for device with UID: {}", device->uid.to_string()));
  // A complete device already in the vault is newer than the old file (the runtime stored it since):
  // it stays, and the file only goes.
  auto present = get_provisioned_device(secrets);
  // Only "not stored" and "UUID unreadable" lead to storing the file's device; other lookup errors
  // abort and keep the file.
  if (!present) {
    if (present.error() != kDeviceNotStored && present.error() != kDeviceUuidUnreadable) {
      return std::unexpected(std::move(present.error()));
    }
    if (auto stored = store_provisioned_device(*device, secrets); !stored) return stored;
  } else {
    tarnwick::log::info(kMigrationTarget, "A provisioned device is already stored; keeping it and removing the program state file");
  }
  // Reached after storing or when a device was already present; unlike the parse-failure path, a
  // failed unlink here is returned as an error.
  auto again = data_dir();
  if (!again) return std::unexpected(again.error());
  if (::unlink((*again / std::string(kProgramStateFile)).c_str()) != 0) return std::unexpected(migration_io_text(errno));
  return {};
}

}  // namespace

// A step A failure stops the run before step B.
std::expected<void, std::string> migrate(const secret_store::SecretAccess& secrets, const DataDirLookup& data_dir) {
  if (auto key = migrate_private_key(secrets, data_dir); !key) return key;
  return migrate_program_state(secrets, data_dir);
}

std::expected<void, std::string> migrate(const AppHandle& app) {
  // The lambda holds its own copy of `app`, so each data-directory lookup asks the app again.
  return migrate(secret_store::secret_access(app), [app] { return app.app_data_dir(); });
}

}  // namespace tarnwick_desktop::utils::migrations::program_state_to_stronghold
