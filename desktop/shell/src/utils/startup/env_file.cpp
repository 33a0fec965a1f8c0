/*
 * Loads variables from a dotenv-style file into the process environment at start-up. load_env_file
 * opens the file once, checks its type, owner and permissions on that open descriptor, reads it
 * whole and passes the text to parse_env_text. Parsed entries are set only where the environment
 * lacks a valid UTF-8 value. Parsing stops at the first malformed line, keeping the entries before
 * it.
 */
#include "desktop/shell/src/utils/startup/env_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/src/utils/text_encoding.hpp"

namespace tarnwick_desktop::utils::startup {
namespace {

bool valid_env_name(std::string_view name) {
  // Letters, digits, '_' and '.' are accepted, with no leading digit: "A.B" passes, "1X" and "X-Y"
  // fail.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A trailing '\r' is also trimmed, so lines ending in CRLF parse like LF ones.
std::string_view trim_env(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value after '=', or none when it is malformed (an unclosed quote, text after the closing one).
std::optional<std::string> parse_env_value(std::string_view raw) {
  raw = trim_env(raw);
  // "KEY=" gives an empty value, not a malformed line.
  if (raw.empty()) return std::string();
  const char quote = raw.front();
  if (quote == '\'' || quote == '"') {
    std::string value;
    std::size_t i = 1;
    for (; i < raw.size() && raw[i] != quote; ++i) {
      // Escapes apply only inside double quotes; single-quoted text is taken literally, and an
      // unknown escape such as \q keeps both characters. A final \" is consumed as an escape, so
      // "a\" never closes and is malformed.
      if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
        const char next = raw[++i];
        switch (next) {
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case '"': value += '"'; break;
          case '\\': value += '\\'; break;
          default: value += '\\'; value += next;
        }
      } else {
        value += raw[i];
      }
    }
    // The loop reached the end without finding the closing quote.
    if (i >= raw.size()) return std::nullopt;
    std::string_view after = trim_env(raw.substr(i + 1));
    // Only a comment may follow the closing quote: "x" # note is accepted, "x"y is not.
    if (!after.empty() && after.front() != '#') return std::nullopt;
    return value;
  }
  // An unquoted comment needs a space before '#': a#b stays a#b, while a #b gives a.
  if (auto comment = raw.find(" #"); comment != std::string_view::npos) raw = raw.substr(0, comment);
  return std::string(trim_env(raw));
}

bool env_holds_valid_value(const std::string& name) {
  const char* existing = std::getenv(name.c_str());
  // A variable that is set but holds invalid UTF-8 counts as absent and is overwritten from the
  // file.
  return existing && tarnwick::text_encoding::is_valid_utf8(existing);
}

}  // namespace

ParsedEnv parse_env_text(std::string_view text) {
  ParsedEnv parsed;
  // A leading UTF-8 byte order mark is dropped.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Every line is counted, blank and comment lines included, so malformed_line is the line number
  // in the file, counted from 1.
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = trim_env(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim_env(line.substr(7));
    const auto eq = line.find('=');
    std::optional<std::string> value;
    std::string_view name;
    if (eq != std::string_view::npos) {
      name = trim_env(line.substr(0, eq));
      value = parse_env_value(line.substr(eq + 1));
    }
    // A missing '=', a bad name or a bad value stops parsing here; earlier entries are kept and
    // later lines ignored.
    if (eq == std::string_view::npos || !valid_env_name(name) || !value) {
      parsed.malformed_line = number;
      break;
    }
    parsed.entries.push_back({std::string(name), std::move(*value)});
  }
  return parsed;
}

EnvFileOutcome load_env_file(const std::filesystem::path& path, uid_t owner) {
  EnvFileOutcome outcome;
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file check below then
  // refuses.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // An absent file or folder leaves found false and refused empty, so it passes silently; any
    // other open failure is reported as a refusal.
    if (errno != ENOENT && errno != ENOTDIR) {
      outcome.found = true;
      outcome.refused = std::string("it cannot be opened: ") + std::strerror(errno);
    }
    return outcome;
  }
  outcome.found = true;
  struct stat st {};
  // The checks are made on the file that was opened, so a swap after them changes nothing.
  if (::fstat(fd, &st) != 0) {
    outcome.refused = std::string("it cannot be examined: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    outcome.refused = "it is not a regular file";
  } else if (st.st_uid != owner) {
    // The owner must be the uid passed in, not merely the caller.
    outcome.refused = "it does not belong to the user";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    // Group or world write access refuses the file: mode 0664 is refused, 0644 accepted.
    outcome.refused = "other users can write to it";
  }
  std::string text;
  if (outcome.refused.empty()) {
    char buffer[4096];
    // Reads until read returns 0 at end of file, retrying when interrupted.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        outcome.refused = std::string("it cannot be read: ") + std::strerror(errno);
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // A refused file is neither parsed nor applied, so nothing is set.
  if (!outcome.refused.empty()) return outcome;

  ParsedEnv parsed = parse_env_text(text);
  outcome.malformed_line = parsed.malformed_line;
  for (const auto& entry : parsed.entries) {
    // A valid value already in the environment wins over the file's.
    if (env_holds_valid_value(entry.name)) continue;
    ::setenv(entry.name.c_str(), entry.value.c_str(), 1);
    // set lists only the names actually changed, in the file's order.
    outcome.set.push_back(entry.name);
  }
  return outcome;
}

}  // namespace tarnwick_desktop::utils::startup
