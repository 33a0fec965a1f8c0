/*
 * Writes the XDG autostart entry that starts the program at logon. autostart_entry builds the
 * text, write_entry puts it into a folder by writing a temporary file and renaming it over the
 * target, and enable_autostart tries the machine-wide folder first, falling back to the user's
 * only on a permission error. register_autostart is the start-up step: it resolves the running
 * executable, checks its inputs and logs every outcome instead of returning it.
 */
#include "desktop/shell/src/utils/startup/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::utils::startup {
namespace {

constexpr std::string_view autostart_log_target = "tarnwick_desktop";

// An Exec argument in double quotes, with the characters the Exec rules reserve escaped; then the
// backslashes escaped once more, as every string value of a desktop entry is.
std::string quoted_exec_argument(std::string_view argument) {
  // Example: /opt/x$y becomes "/opt/x\$y" after the first pass, and "/opt/x\\$y" once the second
  // pass doubles each backslash; spaces need no escape inside the quotes.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// These three errors are the only ones that send enable_autostart on to the user's folder.
bool is_permission_error(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Writes `text` as `folder/name` by way of a temporary file; errno-style failure code and text.
std::expected<void, std::pair<int, std::string>> write_entry(const std::filesystem::path& folder, std::string_view name,
                                                             const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(std::pair{ec.value(), "cannot create " + folder.string() + ": " + ec.message()});
  const std::filesystem::path target = folder / std::string(name);
  // The temporary sits in the target's own folder so the rename stays within one filesystem, and
  // its name does not end in .desktop.
  const std::filesystem::path temporary = folder / ("." + std::string(name) + ".tmp");
  // O_NOFOLLOW refuses a symbolic link at the temporary's name instead of writing through it;
  // O_TRUNC discards whatever an earlier failed run left there.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    const int error = errno;
    return std::unexpected(std::pair{error, "cannot write " + temporary.string() + ": " + std::strerror(error)});
  }
  std::size_t written = 0;
  // write may store fewer bytes than asked, so the loop continues from the offset; EINTR is
  // retried, and any other failure closes and removes the temporary.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(std::pair{error, "cannot write " + temporary.string() + ": " + std::strerror(error)});
    }
    written += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0644);  // whatever the umask, readable by the session that starts it
  ::close(fd);
  // rename replaces the target in one step, so a reader sees either the old entry or the complete
  // new one.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(std::pair{error, "cannot replace " + target.string() + ": " + std::strerror(error)});
  }
  return {};
}

}  // namespace

std::string autostart_entry(std::string_view display_name, const std::filesystem::path& executable) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
  text += display_name;
  text += "\nExec=";
  text += quoted_exec_argument(executable.string());
  text += "\nTerminal=false\nNoDisplay=true\nHidden=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

std::expected<std::filesystem::path, std::string> enable_autostart(const AutostartFolders& folders,
                                                                   std::string_view display_name,
                                                                   const std::filesystem::path& executable) {
  const std::string text = autostart_entry(display_name, executable);
  auto machine = write_entry(folders.machine, kAutostartFileName, text);
  if (machine) return folders.machine / std::string(kAutostartFileName);
  // Any other failure, for example ENOSPC in the machine folder, is returned without trying the
  // user's folder.
  if (!is_permission_error(machine.error().first)) return std::unexpected(machine.error().second);
  // With no user folder the machine folder's error is kept and extended, so the text says why the
  // fallback did not run.
  if (folders.user.empty()) return std::unexpected(machine.error().second + "; the user's configuration folder is unknown");
  auto user = write_entry(folders.user, kAutostartFileName, text);
  if (user) return folders.user / std::string(kAutostartFileName);
  return std::unexpected(user.error().second);
}

void register_autostart(const AutostartFolders& folders, std::string_view display_name) {
  std::error_code ec;
  // The /proc/self/exe link resolves to the running executable, the path the entry's Exec then
  // names.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    tarnwick::log::error(autostart_log_target, "Failed to get current executable path for auto-launch setup",
                         {{"e", ec.message()}});
    return;
  }
  // An empty display name or machine folder is rejected before anything is written.
  if (display_name.empty() || folders.machine.empty()) {
    tarnwick::log::error(autostart_log_target, "Failed to build auto-launch configuration, auto-launch will not be enabled",
                         {{"e", "no display name or autostart folder"}});
    return;
  }
  auto enabled = enable_autostart(folders, display_name, executable);
  if (!enabled) {
    tarnwick::log::error(autostart_log_target, "Failed to enable auto-launch, auto-launch will not be enabled",
                         {{"e", enabled.error()}});
    return;
  }
  // The path logged is whichever folder accepted the entry.
  tarnwick::log::debug(autostart_log_target, "Auto-launch entry written", {{"path", enabled->string()}});
}

}  // namespace tarnwick_desktop::utils::startup
