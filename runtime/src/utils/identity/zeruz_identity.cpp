/*
 * Derives the agent id and the device UID from swappable sources. system_identity_sources wires
 * the environment variable and the two machine-id files into IdentitySources. get_zeruz_id tries
 * the override first and then the machine GUID. generate_device_uid chains get_zeruz_id into
 * device_uid_from_id, which hashes the id into a UUID with version 3 bits.
 */
#include "runtime/src/utils/identity/zeruz_identity.hpp"


#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "runtime/src/models/unicode_case.hpp"
#include "runtime/src/utils/identity/md5.hpp"

namespace tarnwick::utils::os {

std::expected<std::string, std::string> read_machine_id_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + " could not be opened");
  std::ostringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.size() != 32) return std::unexpected(path + " does not hold a machine id");
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::unexpected(path + " does not hold a machine id");
  }
  // Example: "0123456789abcdef0123456789abcdef" becomes "01234567-89ab-cdef-0123-456789abcdef";
  // the case of the digits is kept here and raised later by get_zeruz_id.
  return text.substr(0, 8) + "-" + text.substr(8, 4) + "-" + text.substr(12, 4) + "-" + text.substr(16, 4) + "-" +
         text.substr(20);
}

IdentitySources system_identity_sources() {
  IdentitySources sources;
  sources.override_value = []() -> std::optional<std::string> {
    const char* value = std::getenv("QEV_ZERUZ_ID");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  sources.machine_guid = []() -> std::expected<std::string, std::string> {
    auto primary = read_machine_id_file("/etc/machine-id");
    if (primary) return primary;
    auto fallback = read_machine_id_file("/var/lib/dbus/machine-id");
    if (fallback) return fallback;
    // Both failure texts are joined with "; ", so the error names both paths and why each failed.
    return std::unexpected(primary.error() + "; " + fallback.error());
  };
  return sources;
}

TarnwickResult<std::string> get_zeruz_id(const IdentitySources& sources) {
  // An empty override function is skipped, as is one that returns nothing; an empty string that is
  // returned is still used.
  if (sources.override_value) {
    // A value that is not valid UTF-8 counts as not set.
    if (auto value = sources.override_value(); value && models::is_valid_utf8(*value)) return *value;
  }
  // A source set without a machine_guid function fails here instead of calling an empty
  // std::function.
  if (!sources.machine_guid) return std::unexpected(TarnwickError::machine_uid_error("no machine id source"));
  auto guid = sources.machine_guid();
  if (!guid) return std::unexpected(TarnwickError::machine_uid_error(std::move(guid.error())));
  return models::unicode_upper(*guid);
}

models::Uuid device_uid_from_id(std::string_view zeruz_id) {
  models::Uuid uid;
  const auto digest = md5(zeruz_id);
  std::copy(digest.begin(), digest.end(), uid.bytes.begin());
  // Byte 6 keeps its low nibble and gets 3 as its high nibble (0xA7 becomes 0x37); byte 8 keeps
  // its low six bits with the top two set to 10 (0xF2 becomes 0xB2).
  uid.bytes[6] = static_cast<std::uint8_t>((uid.bytes[6] & 0x0F) | 0x30);
  uid.bytes[8] = static_cast<std::uint8_t>((uid.bytes[8] & 0x3F) | 0x80);
  return uid;
}

TarnwickResult<models::Uuid> generate_device_uid(const IdentitySources& sources) {
  auto id = get_zeruz_id(sources);
  if (!id) return std::unexpected(std::move(id.error()));
  return device_uid_from_id(*id);
}

}  // namespace tarnwick::utils::os
