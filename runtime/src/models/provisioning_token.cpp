/*
 * Decrypts a Fernet provisioning token with a key text and reads the plaintext as a JSON
 * ProvisioningPayload. from_token does this for one key, turning each kind of failure into a
 * TarnwickError. decrypt_provisioning_token tries the production key first and falls back to the
 * staging key, returning the staging attempt's result whether it succeeds or fails.
 */
#include "runtime/src/models/provisioning_token.hpp"

#include <openssl/crypto.h>

#include <array>

#include "runtime/src/utils/log.hpp"

namespace tarnwick::models {

namespace {

constexpr std::string_view kProvisioningTokenTarget = "tarnwick::models::config";

// Indices match the switch in read_provisioning_payload: the first three are read as required
// strings, and the last two are read as optional strings.
constexpr std::array<json::FieldSpec, 5> kFields = {{
    {"customer_uid"},
    {"provision_token"},
    {"sensor_gateway_url"},
    {"dashgroup_uid", false},
    {"hierarchy_node_uid", false},
}};

// Gives each decryption failure kind the message that goes into the foreign error; the final
// return is only reached for a value outside the five listed kinds.
std::string_view describe(fernet::DecryptFailure failure) {
  switch (failure) {
    case fernet::DecryptFailure::MalformedToken: return "malformed token";
    case fernet::DecryptFailure::BadVersion: return "unsupported token version";
    case fernet::DecryptFailure::FutureTimestamp: return "token timestamp lies in the future";
    case fernet::DecryptFailure::BadSignature: return "token signature does not verify";
    case fernet::DecryptFailure::BadCiphertext: return "token ciphertext does not decrypt";
  }
  return "decryption failed";
}

}  // namespace

json::Result<ProvisioningPayload> read_provisioning_payload(json::Deserializer& d) {
  ProvisioningPayload p;
  auto st = json::read_record(d, "ProvisioningPayload", kFields, [&](std::size_t i, json::Deserializer& f) -> json::Status {
    // Despite its name this does a plain string read; read_optional supplies the optional
    // wrapping.
    const auto opt_string = [](json::Deserializer& e) { return e.read_string(); };
    switch (i) {
      case 0: return json::store(p.customer_uid, f.read_string());
      case 1: return json::store(p.provision_token, f.read_string());
      case 2: return json::store(p.sensor_gateway_url, f.read_string());
      case 3: return json::store(p.dashgroup_uid, json::read_optional<std::string>(f, opt_string));
      default: return json::store(p.hierarchy_node_uid, json::read_optional<std::string>(f, opt_string));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return p;
}

json::Result<ProvisioningPayload> provisioning_payload_from_str(std::string_view text) {
  return json::from_str<ProvisioningPayload>(text, read_provisioning_payload);
}

TarnwickResult<ProvisioningPayload> ProvisioningPayload::from_token(std::string_view token, std::string_view key,
                                                                    const fernet::Clock& clock) {
  // A key text that does not parse fails at once as an invalid secret, before any decryption is
  // tried.
  auto fernet_key = fernet::Key::from_text(key);
  if (!fernet_key) return std::unexpected(TarnwickError::invalid_fernet_secret());
  // The clock's current time is handed to decrypt, which is how a token stamped later than now is
  // caught as FutureTimestamp.
  auto plain = fernet_key->decrypt(token, clock());
  if (!plain) {
    return std::unexpected(TarnwickError::fernet_decryption_error(ForeignError(
        std::string(describe(plain.error())), "DecryptionError")));
  }
  auto payload = provisioning_payload_from_str(*plain);
  // Wipes the decrypted buffer once parsing is done, and before the error check, so the plaintext
  // is cleared whether or not parsing succeeded.
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!payload) return std::unexpected(TarnwickError::provisioning_token_decoding_error(payload.error()));
  return std::move(*payload);
}

TarnwickResult<ProvisioningPayload> decrypt_provisioning_token(std::string_view token, std::string_view production_key,
                                                               std::string_view staging_key,
                                                               const fernet::Clock& clock) {
  log::trace(kProvisioningTokenTarget, "Trying decrypting provisioning token with production key");
  auto production = ProvisioningPayload::from_token(token, production_key, clock);
  if (production) {
    log::trace(kProvisioningTokenTarget, "Provisioning token successfully decoded with production key");
    return production;
  }
  // The production error only reaches the trace log; if the staging key also fails, the caller
  // sees only the staging error.
  log::trace(kProvisioningTokenTarget, "Decrypting provisioning token with production key failed: " + production.error().message());
  log::trace(kProvisioningTokenTarget, "Trying decrypting provisioning token with staging key");
  return ProvisioningPayload::from_token(token, staging_key, clock);
}

}  // namespace tarnwick::models
