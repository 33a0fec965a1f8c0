#include "desktop/shell/src/utils/config/provisioning_token.hpp"

#include <utility>

namespace tarnwick_desktop {
namespace json = tarnwick::json;
namespace {

constexpr json::FieldSpec kFields[] = {{"token"}};

// A payload sent as a bare string is most likely the token itself; the reader's error would quote
// it. Keep the kind of value found and drop the text.
json::Error without_found_text(json::Error e) {
  constexpr std::string_view kFoundString = "invalid type: string ";
  constexpr std::string_view kExpected = ", expected ";
  if (!std::string_view(e.message).starts_with(kFoundString)) return e;
  const auto at = e.message.rfind(kExpected);
  if (at == std::string::npos) return e;
  e.message = "invalid type: string" + e.message.substr(at);
  return e;
}

}  // namespace

json::Result<ProvisionTokenPayload> ProvisionTokenPayload::read(json::Deserializer& d) {
  ProvisionTokenPayload out;
  auto st = json::read_record(d, "ProvisionTokenPayload", kFields,
                              [&](std::size_t, json::Deserializer& f) { return json::store(out.token, f.read_string()); });
  if (!st) return std::unexpected(without_found_text(std::move(st.error())));
  return out;
}

json::Result<ProvisionTokenPayload> ProvisionTokenPayload::from_json(std::string_view text) {
  auto result = json::from_str<ProvisionTokenPayload>(text, [](json::Deserializer& d) { return read(d); });
  if (!result) return std::unexpected(without_found_text(std::move(result.error())));
  return result;
}

}  // namespace tarnwick_desktop
