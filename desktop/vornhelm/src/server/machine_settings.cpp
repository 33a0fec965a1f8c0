/*
 * Reads machine settings stored as registry-like keys, where each key is one JSON file in a
 * settings folder, and converts failures into registry result codes and texts. settings_folder
 * reaches the folder, read_settings_file reads a key's file beneath it, and open_key parses each
 * value with read_value into a Key map. value_text and value_dword then decode a value's bytes.
 * read_preferences and read_mdm_provisioning_token build on open_key, while
 * clear_mdm_provisioning_token unlinks the provisioning file in the same folder.
 */
#include "desktop/vornhelm/src/server/machine_settings.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "desktop/vornhelm/src/server/folder_walk.hpp"
#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/log.hpp"

namespace vornhelm::server::machine_settings {

namespace json = tarnwick::json;
using models::VornhelmError;

namespace {

// This target starts with "vornhelm", so the service's sink writes its warnings.
constexpr std::string_view kTarget = "vornhelm::server::platforms::windows::registry";

constexpr int kFileNotFound = 2;
constexpr int kAccessDenied = 5;
constexpr int kInvalidData = 13;
constexpr int kBadFileType = 222;
constexpr int kBadDb = 1009;

// Maps each type name accepted in a file to its numeric type. read_value only accepts an exact,
// case-sensitive match.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 9> kTypes = {{{"REG_NONE", 0},
                                                                               {"REG_SZ", 1},
                                                                               {"REG_EXPAND_SZ", 2},
                                                                               {"REG_BINARY", 3},
                                                                               {"REG_DWORD", 4},
                                                                               {"REG_DWORD_BIG_ENDIAN", 5},
                                                                               {"REG_LINK", 6},
                                                                               {"REG_MULTI_SZ", 7},
                                                                               {"REG_QWORD", 11}}};

// Any code without its own message, kBadDb included, gets the corrupt database text. A non-empty
// detail is added after a space.
RegistryError error_of(int code, std::string detail = {}) {
  std::string message;
  switch (code) {
    case kFileNotFound: message = "The system cannot find the file specified."; break;
    case kAccessDenied: message = "Access is denied."; break;
    case kInvalidData: message = "The data is invalid."; break;
    case kBadFileType: message = "The file type being saved or retrieved has been blocked."; break;
    default: message = "The configuration registry database is corrupt."; break;
  }
  if (!detail.empty()) message += " " + detail;
  return {code, std::move(message)};
}

// ENOENT and ENOTDIR become code 2, and EACCES or EPERM become code 5. Any other errno, such as
// ELOOP for a link on the way, becomes 1009 with the system's text for that errno.
RegistryError from_errno(int e) {
  if (e == ENOENT || e == ENOTDIR) return error_of(kFileNotFound);
  if (e == EACCES || e == EPERM) return error_of(kAccessDenied);
  return error_of(kBadDb, std::strerror(e));
}

// Keeps the text after the last backslash: kPreferencesKey gives "Preferences.json". With no
// backslash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept.
std::string file_of(const std::string& key_path) { return key_path.substr(key_path.rfind('\\') + 1) + ".json"; }

// The settings folder, reached afresh for each request from `/` without following a link, and as
// root judged as at the start, so that the file is read, and the token deleted, in the folder
// decided on and nowhere a link points or another account may change: an errno when it cannot be
// reached, ENOENT while it is missing, ELOOP for a link on the way and EACCES (nothing is read or
// deleted) for a folder that has become changeable.
std::expected<folders::Fd, int> settings_folder(const std::string& folder) {
  folders::Walked w = folders::service_folder(folder);
  if (w.fault == folders::Fault::Link) return std::unexpected(ELOOP);
  if (w.fault == folders::Fault::Changeable) {
    tarnwick::log::warn(kTarget, "The machine settings folder " + folders::fault_text(folder, w) + "; it is not used");
    return std::unexpected(EACCES);
  }
  // An unresolved component passes on its own errno, such as ENOTDIR or EACCES.
  if (w.fault != folders::Fault::None) return std::unexpected(w.error);
  // The folder does not exist yet. The caller reads this as a missing key, not as a fault.
  if (!w.missing.empty()) return std::unexpected(ENOENT);
  return std::move(w.dir);
}

std::expected<std::string, int> read_settings_file(const std::string& folder, const std::string& key_path) {
  auto dir = settings_folder(folder);
  if (!dir) return std::unexpected(dir.error());
  // Opening beneath the descriptor means a link in the file's own place fails with ELOOP instead
  // of being followed.
  folders::Fd file(folders::open_beneath(dir->get(), file_of(key_path), O_RDONLY));
  if (!file.valid()) return std::unexpected(errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    // An interrupted read is retried. Any other error discards the partly read text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// 1, 2 and 7 are REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ in kTypes.
bool is_text_type(std::uint32_t t) { return t == 1 || t == 2 || t == 7; }

// Turns each pair of digits into one byte, accepting either letter case: "0a01" gives bytes 0x0a
// and 0x01. An empty string gives no bytes. An odd length or a non-digit gives nullopt.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

json::Result<RegistryValue> read_value(json::Deserializer& d) {
  static constexpr std::array<json::FieldSpec, 3> fields = {{{"type"}, {"hex", false}, {"text", false}}};
  std::string type;
  std::optional<std::string> hex, text;
  // Field indexes follow `fields`: 0 stores type, 1 stores hex and 2 stores text.
  auto st = json::read_record(d, "RegistryValue", fields, [&](std::size_t i, json::Deserializer& v) -> json::Status {
    auto read_opt = [](json::Deserializer& e) { return json::read_optional<std::string>(e, [](json::Deserializer& x) { return x.read_string(); }); };
    if (i == 0) return json::store(type, v.read_string());
    return json::store(i == 1 ? hex : text, read_opt(v));
  }, {json::Forms::ObjectOnly, true});
  if (!st) return std::unexpected(std::move(st.error()));
  RegistryValue out;
  bool known = false;
  // The loop does not stop at a match, but the names in kTypes differ, so at most one entry sets
  // the type.
  for (const auto& [name, code] : kTypes)
    if (name == type) {
      out.type = code;
      known = true;
    }
  if (!known) return std::unexpected(d.fix_position(json::custom("unknown value type `" + type + "`")));
  if (hex.has_value() == text.has_value())
    return std::unexpected(d.fix_position(json::custom("a value needs exactly one of `hex` and `text`")));
  if (text) {
    if (!is_text_type(out.type))
      return std::unexpected(d.fix_position(json::custom("`text` is only for REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ")));
    std::string s = *text;
    // For REG_MULTI_SZ each newline becomes a NUL separator: "a\nb" becomes "a\0b".
    if (out.type == 7)
      for (char& c : s)
        if (c == '\n') c = '\0';
    // The two zero bytes add one UTF-16 NUL terminator, so "a\0b" is stored as 61 00 00 00 62 00
    // 00 00.
    out.data = utf16le_from_utf8(s) + std::string(2, '\0');
  } else {
    auto bytes = from_hex(*hex);
    if (!bytes) return std::unexpected(d.fix_position(json::custom("`hex` must be pairs of hexadecimal digits")));
    out.data = std::move(*bytes);
  }
  return out;
}

}  // namespace

std::string RegistryError::text() const { return fmt::format("{} (os error {})", message, code); }

// A lead byte with too few bytes after it, or a byte of any other shape, becomes U+FFFD and
// consumes only itself. Code points from U+10000 up are split into a surrogate pair, each unit
// written low byte first.
std::string utf16le_from_utf8(std::string_view utf8) {
  std::string out;
  auto put = [&](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    std::uint32_t cp = 0xfffd;
    std::size_t len = 1;
    if (c < 0x80) cp = c;
    else if ((c >> 5) == 6 && i + 1 < utf8.size()) cp = (c & 0x1f) << 6 | (utf8[i + 1] & 0x3f), len = 2;
    else if ((c >> 4) == 14 && i + 2 < utf8.size())
      cp = (c & 0x0f) << 12 | (utf8[i + 1] & 0x3f) << 6 | (utf8[i + 2] & 0x3f), len = 3;
    else if ((c >> 3) == 30 && i + 3 < utf8.size())
      cp = (c & 0x07) << 18 | (utf8[i + 1] & 0x3f) << 12 | (utf8[i + 2] & 0x3f) << 6 | (utf8[i + 3] & 0x3f), len = 4;
    i += len;
    // For U+1F600, subtracting 0x10000 leaves 0xF600. Its top ten bits, 0x3D, give 0xD83D, and its
    // low ten bits, 0x200, give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xd800 | (cp >> 10));
      put(0xdc00 | (cp & 0x3ff));
    } else {
      put(cp);
    }
  }
  return out;
}

std::string utf8_from_utf16le(std::string_view bytes) {
  std::string out;
  auto emit = [&](std::uint32_t cp) {
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) out += {static_cast<char>(0xc0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3f))};
    else if (cp < 0x10000)
      out += {static_cast<char>(0xe0 | cp >> 12), static_cast<char>(0x80 | ((cp >> 6) & 0x3f)), static_cast<char>(0x80 | (cp & 0x3f))};
    else
      out += {static_cast<char>(0xf0 | cp >> 18), static_cast<char>(0x80 | ((cp >> 12) & 0x3f)),
              static_cast<char>(0x80 | ((cp >> 6) & 0x3f)), static_cast<char>(0x80 | (cp & 0x3f))};
  };
  // Dividing by 2 leaves out an odd last byte.
  std::size_t n = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                      static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  };
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u = unit(i);
    // A high surrogate followed by a low one joins into one code point: 0xD83D, 0xDE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Any surrogate without its partner becomes U+FFFD.
    if (u >= 0xd800 && u < 0xdc00 && i + 1 < n && unit(i + 1) >= 0xdc00 && unit(i + 1) < 0xe000) {
      emit(0x10000 + ((u - 0xd800) << 10) + (unit(i + 1) - 0xdc00));
      ++i;
    } else if (u >= 0xd800 && u < 0xe000) {
      emit(0xfffd);
    } else {
      emit(u);
    }
  }
  return out;
}

// An errno from reaching or reading the file goes through from_errno, and a parse error becomes
// 1009 with the parser's text.
std::expected<Key, RegistryError> open_key(const std::string& folder, const std::string& key_path) {
  auto text = read_settings_file(folder, key_path);
  if (!text) return std::unexpected(from_errno(text.error()));
  auto values = json::from_str<std::vector<std::pair<std::string, RegistryValue>>>(
      *text, [](json::Deserializer& d) { return json::read_keyed_list<RegistryValue>(d, read_value); });
  if (!values) return std::unexpected(error_of(kBadDb, values.error().to_string()));
  Key key;
  // When a name appears twice, the later value replaces the earlier one.
  for (auto& [name, value] : *values) key[name] = std::move(value);
  return key;
}

std::expected<std::string, RegistryError> value_text(const RegistryValue& v) {
  if (!is_text_type(v.type)) return std::unexpected(error_of(kBadFileType));
  std::string text = utf8_from_utf16le(v.data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (v.type == 7)
    for (char& c : text)
      if (c == '\0') c = '\n';
  return text;
}

std::expected<std::uint32_t, RegistryError> value_dword(const RegistryValue& v) {
  if (v.type != 4 && v.type != 5) return std::unexpected(error_of(kBadFileType));
  if (v.data.size() != 4) return std::unexpected(error_of(kInvalidData));
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    auto b = static_cast<std::uint32_t>(static_cast<unsigned char>(v.data[static_cast<std::size_t>(i)]));
    // Type 4 reads the first byte as least significant, and type 5 reads it as most significant:
    // bytes 01 00 00 00 give 1 as type 4 and 0x01000000 as type 5.
    n |= v.type == 4 ? b << (8 * i) : b << (8 * (3 - i));
  }
  return n;
}

models::VornhelmResult<models::Preferences> read_preferences(const std::string& folder) {
  auto key = open_key(folder, kPreferencesKey);
  if (!key)
    return std::unexpected(VornhelmError::operational(fmt::format(
        "Failed to retrieve subkey ({}) from HKEY_LOCAL_MACHINE registry: {}", kPreferencesKey, key.error().text())));
  models::Preferences out;
  // A missing ShowAdvancedSection fails the whole read with the not-found text of code 2.
  auto show = key->find("ShowAdvancedSection");
  if (show == key->end())
    return std::unexpected(VornhelmError::operational("Failed to get preferences from registry: " + error_of(kFileNotFound).text()));
  auto number = value_dword(show->second);
  if (!number) return std::unexpected(VornhelmError::operational("Failed to get preferences from registry: " + number.error().text()));
  // Any non-zero number turns the section on.
  out.show_advanced_section = *number != 0;
  // CustomLogoUrl is optional: when it is missing, not a text type or empty, the default stays and
  // no error is raised.
  if (auto logo = key->find("CustomLogoUrl"); logo != key->end())
    if (auto text = value_text(logo->second); text && !text->empty()) out.custom_logo_url = std::move(*text);
  return out;
}

models::VornhelmResult<std::optional<std::string>> read_mdm_provisioning_token(const std::string& folder) {
  auto key = open_key(folder, kProvisioningKey);
  if (!key) {
    // A missing file or folder (code 2) means no token was provisioned, which is a success. A
    // missing ProvisioningToken value inside an existing file is still an error.
    if (key.error().code == kFileNotFound) return std::optional<std::string>{};
    return std::unexpected(VornhelmError::operational(fmt::format(
        "Failed to retrieve domain ({}) from HKEY_LOCAL_MACHINE registry: {}", kProvisioningKey, key.error().text())));
  }
  auto value = key->find("ProvisioningToken");
  auto failed = [](const RegistryError& e) {
    return VornhelmError::operational(
        fmt::format("Failed to get provisioning ({}) token from registry: {}", "ProvisioningToken", e.text()));
  };
  if (value == key->end()) return std::unexpected(failed(error_of(kFileNotFound)));
  auto text = value_text(value->second);
  if (!text) return std::unexpected(failed(text.error()));
  // An empty token counts the same as no token.
  if (text->empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(*text)};
}

models::VornhelmResult<std::string> clear_mdm_provisioning_token(const std::string& folder) {
  auto dir = settings_folder(folder);
  // Holds the error from reaching the folder, or else the errno of the unlink. A flags value of 0
  // removes a non-folder entry, a link itself included, and never its target.
  const int e = !dir ? dir.error() : ::unlinkat(dir->get(), file_of(kProvisioningKey).c_str(), 0) == 0 ? 0 : errno;
  // A file that is already gone counts as cleared.
  if (e == 0 || e == ENOENT) return std::string();
  // A changeable folder arrives here as EACCES from settings_folder, so it is reported as
  // PermissionDenied.
  std::string kind = e == EACCES || e == EPERM ? "PermissionDenied" : e == EROFS ? "ReadOnlyFilesystem" : "Uncategorized";
  return std::unexpected(VornhelmError::operational(
      fmt::format("Failed to delete subkey ({}) from HKEY_LOCAL_MACHINE registry: Os {{ code: {}, kind: {}, message: \"{}\" }}",
                  kProvisioningKey, e, kind, std::strerror(e))));
}

}  // namespace vornhelm::server::machine_settings
