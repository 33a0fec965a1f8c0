// Machine-wide settings an administrator or device management wrote: the desktop's preferences and
// the management provisioning token.
//
// Each settings key is one JSON file in the settings folder, named after the key's last component
// (Preferences.json, Provisioning.json): an object from value name to {"type": "REG_DWORD", "hex":
// "<data bytes>"} or, for REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ, {"type": ..., "text": "<text>"}
// (stored as UTF-16LE with one terminating NUL; "\n" separates the strings of a REG_MULTI_SZ). The
// values' data bytes then go through the same conversions as registry data, and failures carry the
// registry's result codes.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "desktop/vornhelm/src/models/response.hpp"

namespace vornhelm::server::machine_settings {

inline constexpr const char* kPreferencesKey = "SOFTWARE\\Morvane\\QEV Zeruz\\Preferences";
inline constexpr const char* kProvisioningKey = "SOFTWARE\\Morvane\\QEV Zeruz\\Provisioning";

// A registry-style failure: a Windows result code and its message.
struct RegistryError {
  int code = 0;
  std::string message;
  std::string text() const;  // "<message> (os error N)"
};

struct RegistryValue {
  std::uint32_t type = 0;  // REG_NONE 0 … REG_QWORD 11
  std::string data;        // the value's bytes
};

using Key = std::map<std::string, RegistryValue>;

// Opens a key: reads its file from the folder, which is reached afresh from `/` without following a
// symbolic link and, as root, judged as the start judges it (folder_walk.hpp). A missing file or
// folder is code 2; a link on the way, the file's own name included, cannot be read (code 1009, the
// kernel's ELOOP text); a folder another account may change is access denied (code 5).
std::expected<Key, RegistryError> open_key(const std::string& folder, const std::string& key_path);
// Text conversion of REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ data (code 222 for any other type).
std::expected<std::string, RegistryError> value_text(const RegistryValue& v);
// REG_DWORD little-endian or REG_DWORD_BIG_ENDIAN (code 222 for another type, 13 for another size).
std::expected<std::uint32_t, RegistryError> value_dword(const RegistryValue& v);

models::VornhelmResult<models::Preferences> read_preferences(const std::string& folder);
models::VornhelmResult<std::optional<std::string>> read_mdm_provisioning_token(const std::string& folder);
// Deletes Provisioning.json in the folder reached as `open_key` reaches it (a link there is removed,
// never followed); a missing file or folder is success, a folder another account may change is
// PermissionDenied and nothing is deleted.
models::VornhelmResult<std::string> clear_mdm_provisioning_token(const std::string& folder);

// UTF-8 to UTF-16LE bytes and back (unpaired surrogates become U+FFFD; an odd last byte is ignored).
std::string utf16le_from_utf8(std::string_view utf8);
std::string utf8_from_utf16le(std::string_view bytes);

}  // namespace vornhelm::server::machine_settings
