// Reading the small text files of procfs and sysfs, where a missing file means an unknown fact.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pal::windows_wrappers {

// The whole file, or none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// The file without trailing white space (sysfs values end in a line feed).
std::optional<std::string> read_trimmed(const std::filesystem::path& path);
// A file holding one decimal integer.
std::optional<long long> read_number(const std::filesystem::path& path);

}  // namespace pal::windows_wrappers
