/*
 * Reads development-mode overrides from a local folder: a procedure script from "build/<id>.js"
 * and a manifest from "manifests/<key>.json". Both public functions take the same steps. They
 * return nothing when there is no folder or the folder is not UTF-8, refuse a name that would
 * leave its directory, join the path, then read the whole file as UTF-8 text. An unreadable file
 * gives nothing rather than an error, so only a refused name fails the call. The manifest is tried
 * in its plain form first, then in its development form, which is converted to plain entries.
 */
#include "runtime/src/procedure/development.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "runtime/src/models/api_records.hpp"
#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/text_encoding.hpp"

namespace tarnwick::procedure {

namespace {

// A name that stays one plain file name inside its directory: no separator of either platform,
// no parent step, no drive or root.
bool stays_inside(std::string_view name) {
  // Both separators are rejected whatever the platform, so "a/b" and "a\b" both fail.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  // Any "..", even inside a name such as "x..js", is refused, not only a whole parent step.
  if (name.find("..") != std::string_view::npos) return false;
  // A ':' as the second character marks a drive, as in "C:x"; one-character names pass.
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
  // errno is cleared first so that a value left over from earlier is not reported; when the open
  // fails without setting errno, ENOENT is reported.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno != 0 ? errno : ENOENT;
    return std::unexpected(ForeignError::from_io(std::error_code(err, std::generic_category())).message());
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() after the read means it failed midway; EIO is reported instead of returning a partial
  // text.
  if (in.bad()) return std::unexpected(ForeignError::from_io(std::error_code(EIO, std::generic_category())).message());
  if (!text_encoding::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

TarnwickResult<std::optional<std::string>> local_procedure_script(const std::optional<std::string>& folder,
                                                                  std::string_view script_id) {
  // A non-UTF-8 folder is treated like development mode being off: no script and no error.
  if (!folder || !text_encoding::is_valid_utf8(*folder)) return std::optional<std::string>();
  if (!stays_inside(script_id)) {
    log::error(kDevelopmentTarget, "Refusing a local procedure script name that leaves the development folder");
    return std::unexpected(TarnwickError::invalid_argument_error(
        "local procedure script name leaves the development folder: " + std::string(script_id)));
  }
  const std::string path = join(*folder, "build", std::string(script_id) + ".js");
  auto text = read_text(path);
  if (!text) {
    // An unreadable file is logged only at trace level and gives nothing, so the caller goes on
    // without an override.
    log::trace(kDevelopmentTarget, "Could not read local procedure script from " + path + ": " + text.error());
    return std::optional<std::string>();
  }
  log::warn(kDevelopmentTarget, "Replacing \"" + std::string(script_id) + "\" with local script at " + path);
  return std::optional<std::string>(std::move(*text));
}

TarnwickResult<std::optional<std::vector<ProcedureVersion>>> local_procedure_manifest(
    const std::optional<std::string>& folder, std::string_view manifest_key) {
  using Manifest = std::optional<std::vector<ProcedureVersion>>;
  if (!folder || !text_encoding::is_valid_utf8(*folder)) return Manifest();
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
  // A text that parses in the plain form is used as it is; only when that fails is the development
  // form tried, and only that form's error is logged.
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
  // Each development entry keeps only its procedure name and its version.
  for (auto& e : *dev) out.push_back(ProcedureVersion{std::move(e.procedure), std::move(e.version)});
  log::debug(kDevelopmentTarget, "Using local procedure manifest data from " + path);
  return Manifest(std::move(out));
}

}  // namespace tarnwick::procedure
