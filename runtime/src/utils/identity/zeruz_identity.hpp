// The agent's identity: the agent id that names this machine toward the backend, and the device
// UID derived from it. Both programs apply this one rule, so they agree on the identity of a machine.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/models/uuid.hpp"

namespace tarnwick::utils::os {

// Where the identity is read from. Each call of get_zeruz_id reads again; nothing is cached.
struct IdentitySources {
  // The raw bytes of the override variable, or none when it is not set.
  std::function<std::optional<std::string>()> override_value;
  // The machine GUID as the system keeps it, or the reader's failure text.
  std::function<std::expected<std::string, std::string>()> machine_guid;
};

// The process environment's QEV_ZERUZ_ID and the machine id of /etc/machine-id (falling back to
// /var/lib/dbus/machine-id), grouped 8-4-4-4-12 like a GUID.
IdentitySources system_identity_sources();

// Reads a machine-id file's 32 hexadecimal digits and groups them as a GUID.
std::expected<std::string, std::string> read_machine_id_file(const std::string& path);

// The agent id: the override exactly as set (empty included) when it is valid UTF-8, else the
// machine GUID upper-cased.
TarnwickResult<std::string> get_zeruz_id(const IdentitySources& sources = system_identity_sources());

// The device UID: MD5 of the agent id's bytes with the version-3 and RFC 4122 variant bits set; no
// namespace, no change of case.
models::Uuid device_uid_from_id(std::string_view zeruz_id);
TarnwickResult<models::Uuid> generate_device_uid(const IdentitySources& sources = system_identity_sources());

}  // namespace tarnwick::utils::os
