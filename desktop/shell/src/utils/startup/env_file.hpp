// The optional ".env" file of settings: name-and-value lines that fill in environment variables the
// process does not already have, before any settings record is read. It can redirect what the
// agent runs (procedure scripts, the backend), so it is read only from the user's configuration
// folder, and only when the user owns it and no one else can write to it.
//
// Syntax: one NAME=VALUE a line; blank lines and lines starting with '#' are skipped; an optional
// "export " prefix; a value in single quotes is taken as written, one in double quotes knows the
// escapes \n \t \" \\ ; an unquoted value ends at " #" and is trimmed. A byte-order mark at the
// start is skipped. A malformed line ends the reading; the lines before it stay set.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick_desktop::utils::startup {

struct EnvEntry {
  std::string name;
  std::string value;
  bool operator==(const EnvEntry&) const = default;
};

struct ParsedEnv {
  std::vector<EnvEntry> entries;  // up to the first malformed line
  std::optional<std::size_t> malformed_line;  // 1-based
};
ParsedEnv parse_env_text(std::string_view text);

struct EnvFileOutcome {
  bool found = false;
  // Why the file was not used (ownership, permissions, a read error); empty when it was.
  std::string refused;
  std::vector<std::string> set;  // the names this load set
  std::optional<std::size_t> malformed_line;
};

// Loads `path` when it is a regular file owned by `owner` and writable by its owner alone. A
// variable already set to valid UTF-8 keeps its value.
EnvFileOutcome load_env_file(const std::filesystem::path& path, uid_t owner);

}  // namespace tarnwick_desktop::utils::startup
