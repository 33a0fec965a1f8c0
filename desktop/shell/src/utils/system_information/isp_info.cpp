/*
 * Reads the IP-information service's reply into IspInfoResponse through the shared JSON record
 * reader.
 */
#include "desktop/shell/src/utils/system_information/isp_info.hpp"

namespace tarnwick_desktop {
namespace json = tarnwick::json;

json::Result<IspInfoResponse> IspInfoResponse::read(json::Deserializer& d) {
  static constexpr json::FieldSpec kFields[] = {{"ip"}, {"org"}};
  IspInfoResponse out;
  auto st = json::read_record(d, "IspInfoResponse", kFields, [&](std::size_t i, json::Deserializer& f) {
    // The index follows kFields: 0 fills `ip`, and any other index fills `org`.
    return json::store(i == 0 ? out.ip : out.org, f.read_string());
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<IspInfoResponse> IspInfoResponse::from_json(std::string_view body) {
  return json::from_str<IspInfoResponse>(body, [](json::Deserializer& d) { return read(d); });
}

}  // namespace tarnwick_desktop
