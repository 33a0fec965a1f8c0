/*
 * Builds RuntimeSettings from a map of environment variable names to values. It starts from the
 * struct's defaults and the build-time token keys, and overrides each field only when its variable
 * is present and readable. from_process_environment first copies the process environment into such
 * a map, so tests can pass a map of their own.
 */
#include "runtime/src/runtimes/runtime_settings.hpp"

#include "runtime/src/utils/log.hpp"

#include <charconv>
#include <cstdlib>

extern char** environ;

namespace tarnwick {

#ifndef TARNWICK_PRODUCTION_TOKEN_KEY_DEFAULT
// Without a build-time key the default is empty, which the header says disables token provisioning
// with that key.
#define TARNWICK_PRODUCTION_TOKEN_KEY_DEFAULT ""
#endif
#ifndef TARNWICK_STAGING_TOKEN_KEY_DEFAULT
#define TARNWICK_STAGING_TOKEN_KEY_DEFAULT ""
#endif

namespace {

constexpr std::string_view kRuntimeSettingsTarget = "tarnwick::runtimes::settings";

// Accepts only a number that fills the whole text: "12ms", "", " 12" and out-of-range values fail,
// and out is left untouched on failure.
template <class T>
bool read_number(std::string_view text, T& out) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

void unreadable(std::string_view name) {
  log::warn(kRuntimeSettingsTarget, "Ignoring an unreadable setting", {{"name", std::string(name)}});
}

}  // namespace

RuntimeSettings RuntimeSettings::from_environment(const std::map<std::string, std::string>& environment) {
  RuntimeSettings settings;
  settings.production_token_key = TARNWICK_PRODUCTION_TOKEN_KEY_DEFAULT;
  settings.staging_token_key = TARNWICK_STAGING_TOKEN_KEY_DEFAULT;
  auto get = [&](const char* name) -> const std::string* {
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : &it->second;
  };
  if (auto* v = get("TARNWICK_RPC_CALL_DEADLINE_MS")) {
    std::int64_t ms = 0;
    // A zero, negative or unparsable value keeps the 60 s default.
    if (read_number(*v, ms) && ms > 0) settings.rpc_call_deadline = std::chrono::milliseconds(ms);
    else unreadable("TARNWICK_RPC_CALL_DEADLINE_MS");
  }
  if (auto* v = get("TARNWICK_NTP_SERVER")) {
    // Splits at the last colon. "ntp.lan:1234" gives host ntp.lan and port 1234, and "ntp.lan"
    // keeps port 123. "ntp.lan:", ":123", port 0 and 70000 are rejected.
    auto colon = v->rfind(':');
    std::uint16_t port = 123;
    std::string host = *v;
    bool ok = !v->empty();
    if (colon != std::string::npos) {
      host = v->substr(0, colon);
      ok = ok && !host.empty() && read_number(std::string_view(*v).substr(colon + 1), port) && port != 0;
    }
    if (ok) {
      settings.ntp_host = host;
      settings.ntp_port = port;
    } else {
      unreadable("TARNWICK_NTP_SERVER");
    }
  }
  if (auto* v = get("TARNWICK_SCRIPT_MEMORY_LIMIT_BYTES")) {
    std::size_t bytes = 0;
    if (read_number(*v, bytes) && bytes > 0) settings.script_memory_limit_bytes = bytes;
    else unreadable("TARNWICK_SCRIPT_MEMORY_LIMIT_BYTES");
  }
  // An empty value counts as unset for the CA file and the scripts folder, but the token keys
  // accept even an empty value.
  if (auto* v = get("TARNWICK_EXTRA_CA_FILE"); v && !v->empty()) settings.extra_ca_file = *v;
  if (auto* v = get("TARNWICK_PRODUCTION_TOKEN_KEY")) settings.production_token_key = *v;
  if (auto* v = get("TARNWICK_STAGING_TOKEN_KEY")) settings.staging_token_key = *v;
  if (auto* v = get("TARNWICK_DEV_PROCEDURE_SCRIPTS_FOLDER"); v && !v->empty()) {
    settings.dev_procedure_scripts_folder = *v;
  }
  return settings;
}

RuntimeSettings RuntimeSettings::from_process_environment() {
  std::map<std::string, std::string> environment;
  // Entries without '=' are skipped. For a duplicate name, emplace keeps the first entry.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    environment.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return from_environment(environment);
}

}  // namespace tarnwick
