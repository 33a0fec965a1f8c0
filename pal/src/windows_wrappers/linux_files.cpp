/*
 * Small readers for procfs and sysfs values, each built on the one before: the whole file, then
 * the file without trailing whitespace, then the file parsed as one integer.
 */
#include "pal/src/windows_wrappers/linux_files.hpp"

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace pal::windows_wrappers {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
  return text;
}

std::optional<long long> read_number(const std::filesystem::path& path) {
  auto text = read_trimmed(path);
  if (!text) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // The number must fill the whole trimmed text: "42\n" gives 42, while " 42", "+42" or "42 kB"
  // give none.
  if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
  return v;
}

}  // namespace pal::windows_wrappers
