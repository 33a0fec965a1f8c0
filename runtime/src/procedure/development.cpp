#include "runtime/src/procedure/development.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "runtime/src/models/api_records.hpp"
#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// A name that stays one plain file name inside its directory: no separator of either platform,
// no parent step, no drive or root.
bool stays_inside(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  return true;
}

std::string join(const std::string& folder, std::string_view dir, std::string_view file) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(dir);
  path.push_back('/');
  path.append(file);
  return path;
}

// The file's text, or the reason it cannot be used as text.
std::expected<std::string, std::string> read_text(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno != 0 ? errno : ENOENT;
    return std::unexpected(ForeignError::from_io(std::error_code(err, std::generic_category())).message());
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(ForeignError::from_io(std::error_code(EIO, std::generic_category())).message());
  if (!valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

TarnwickResult<std::optional<std::string>> local_procedure_script(const std::optional<std::string>& folder,
                                                                  std::string_view script_id) {
  if (!folder || !valid_utf8(*folder)) return std::optional<std::string>();
  if (!stays_inside(script_id)) {
    log::error(kDevelopmentTarget, "Refusing a local procedure script name that leaves the development folder");
    return std::unexpected(TarnwickError::invalid_argument_error(
        "local procedure script name leaves the development folder: " + std::string(script_id)));
  }
  const std::string path = join(*folder, "build", std::string(script_id) + ".js");
  auto text = read_text(path);
  if (!text) {
    log::trace(kDevelopmentTarget, "Could not read local procedure script from " + path + ": " + text.error());
    return std::optional<std::string>();
  }
  log::warn(kDevelopmentTarget, "Replacing \"" + std::string(script_id) + "\" with local script at " + path);
  return std::optional<std::string>(std::move(*text));
}

TarnwickResult<std::optional<std::vector<ProcedureVersion>>> local_procedure_manifest(
    const std::optional<std::string>& folder, std::string_view manifest_key) {
  using Manifest = std::optional<std::vector<ProcedureVersion>>;
  if (!folder || !valid_utf8(*folder)) return Manifest();
  if (!stays_inside(manifest_key)) {
    log::error(kDevelopmentTarget, "Refusing a local procedure manifest name that leaves the development folder");
    return std::unexpected(TarnwickError::invalid_argument_error(
        "local procedure manifest name leaves the development folder: " + std::string(manifest_key)));
  }
  const std::string path = join(*folder, "manifests", std::string(manifest_key) + ".json");
  auto text = read_text(path);
  if (!text) {
    log::trace(kDevelopmentTarget, "Could not read local procedure manifest from " + path + ": " + text.error());
    return Manifest();
  }
  if (auto plain = json::from_str<std::vector<ProcedureVersion>>(*text, models::read_procedure_versions)) {
    log::debug(kDevelopmentTarget, "Using local procedure manifest data from " + path);
    return Manifest(std::move(*plain));
  }
  auto dev = json::from_str<std::vector<models::DevProcedureVersion>>(*text, models::read_dev_procedure_versions);
  if (!dev) {
    log::warn(kDevelopmentTarget, "Could not parse local procedure manifest from " + path + ": " + dev.error().to_string());
    return Manifest();
  }
  std::vector<ProcedureVersion> out;
  for (auto& e : *dev) out.push_back(ProcedureVersion{std::move(e.procedure), std::move(e.version)});
  log::debug(kDevelopmentTarget, "Using local procedure manifest data from " + path);
  return Manifest(std::move(out));
}

}  // namespace tarnwick::procedure
