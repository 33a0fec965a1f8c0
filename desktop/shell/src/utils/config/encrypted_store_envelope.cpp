/*
 * Reads the settings store's envelope through the shared record reader. from_json parses a whole
 * text through read, and deserialize_encrypted_store takes any failure here to mean the text is a
 * plain store.
 */
#include "desktop/shell/src/utils/config/encrypted_store_envelope.hpp"

namespace tarnwick_desktop {
namespace json = tarnwick::json;

json::Result<EncryptedStoreEnvelope> EncryptedStoreEnvelope::read(json::Deserializer& d) {
  static constexpr json::FieldSpec kFields[] = {{"nonce"}, {"ciphertext"}};
  EncryptedStoreEnvelope out;
  auto st = json::read_record(d, "EncryptedStoreEnvelope", kFields, [&](std::size_t i, json::Deserializer& f) {
    // Index 0 is the nonce and any other index is the ciphertext, following the order of the table
    // above.
    return json::store(i == 0 ? out.nonce : out.ciphertext, f.read_string());
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<EncryptedStoreEnvelope> EncryptedStoreEnvelope::from_json(std::string_view bytes) {
  return json::from_str<EncryptedStoreEnvelope>(bytes, [](json::Deserializer& d) { return read(d); });
}

}  // namespace tarnwick_desktop
