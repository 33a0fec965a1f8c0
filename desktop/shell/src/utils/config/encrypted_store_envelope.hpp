// The stored form of the encrypted settings store's payload: the nonce and the ciphertext, each as
// Base64 text. Decoding and checking them is the decryption's work.
#pragma once

#include <string>
#include <string_view>

#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick_desktop {

struct EncryptedStoreEnvelope {
  std::string nonce;
  std::string ciphertext;

  static tarnwick::json::Result<EncryptedStoreEnvelope> read(tarnwick::json::Deserializer& d);
  static tarnwick::json::Result<EncryptedStoreEnvelope> from_json(std::string_view bytes);

  bool operator==(const EncryptedStoreEnvelope&) const = default;
};

}  // namespace tarnwick_desktop
