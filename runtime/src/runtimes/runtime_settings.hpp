// What a deployment or a test may change in the runtime, filled once at start and passed in.
// Components never read the environment themselves; tests build this record directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tarnwick {

struct RuntimeSettings {
  // Every unary call to the local Pal and Head services ends after this long.
  std::chrono::milliseconds rpc_call_deadline{std::chrono::seconds(60)};
  // The NTP server of the clock check.
  std::string ntp_host = "pool.ntp.org";
  std::uint16_t ntp_port = 123;
  // The most memory one script interpreter may hold.
  std::size_t script_memory_limit_bytes = 128u * 1024u * 1024u;
  // One extra CA certificate file the backend client trusts beside the system's store (tests only;
  // TLS verification itself is never turned off).
  std::optional<std::string> extra_ca_file;
  // The two provisioning-token keys; empty disables token provisioning with that key.
  std::string production_token_key;
  std::string staging_token_key;
  // Development mode: local procedure scripts and manifests instead of the backend's.
  std::optional<std::string> dev_procedure_scripts_folder;

  // Build-time defaults overridden by these environment variables where set:
  // TARNWICK_RPC_CALL_DEADLINE_MS, TARNWICK_NTP_SERVER ("host" or "host:port"),
  // TARNWICK_SCRIPT_MEMORY_LIMIT_BYTES, TARNWICK_EXTRA_CA_FILE, TARNWICK_PRODUCTION_TOKEN_KEY,
  // TARNWICK_STAGING_TOKEN_KEY, TARNWICK_DEV_PROCEDURE_SCRIPTS_FOLDER. A value that cannot be read
  // keeps the default and is logged as a WARN by name, never by value.
  static RuntimeSettings from_environment(const std::map<std::string, std::string>& environment);
  static RuntimeSettings from_process_environment();
};

}  // namespace tarnwick
