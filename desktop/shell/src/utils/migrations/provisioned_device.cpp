/*
 * Converts a ProvisionedDevice between JSON text and its four fields. read fills the fields
 * through the shared record reader, from_json and from_stream hand text to it, and to_json and
 * debug_text render the fields back out under the same key names in the same order.
 */
#include "desktop/shell/src/utils/migrations/provisioned_device.hpp"

#include <iterator>

#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick_desktop {
namespace json = tarnwick::json;

json::Result<ProvisionedDevice> ProvisionedDevice::read(json::Deserializer& d) {
  static constexpr json::FieldSpec kFields[] = {
      {"customer_name"}, {"customer_uid"}, {"uid"}, {"sensor_gateway_url"}};
  ProvisionedDevice out;
  // The callback's index is the entry's position in kFields, so the switch cases must follow that
  // array's order; reordering one without the other would store values in the wrong fields. Index
  // 3, the last entry, falls to default.
  auto st = json::read_record(d, "ProvisionedDevice", kFields, [&](std::size_t i, json::Deserializer& f) -> json::Status {
    switch (i) {
      case 0: return json::store(out.customer_name, f.read_string());
      case 1: return json::store(out.customer_uid, json::read_uuid(f));
      case 2: return json::store(out.uid, json::read_uuid(f));
      default: return json::store(out.sensor_gateway_url, f.read_string());
    }
  });
  // A failed read returns only the error; the partly filled out is dropped.
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<ProvisionedDevice> ProvisionedDevice::from_json(std::string_view text) {
  return json::from_str<ProvisionedDevice>(text, [](json::Deserializer& d) { return read(d); });
}

json::Result<ProvisionedDevice> ProvisionedDevice::from_stream(std::istream& in) {
  // Copies every character up to the end of the stream into one string before parsing; only a bad
  // stream counts as a read failure, and any other text, even empty, goes on to from_json.
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(json::custom("failed to read the program state stream"));
  return from_json(text);
}

// Keys are written in kFields' order, with the UUIDs through write_uuid, the counterpart of
// read_uuid in read.
std::string ProvisionedDevice::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("customer_name").string(customer_name);
  w.key("customer_uid");
  json::write_uuid(w, customer_uid);
  w.key("uid");
  json::write_uuid(w, uid);
  w.key("sensor_gateway_url").string(sensor_gateway_url);
  w.end_object();
  return w.take();
}

std::string debug_text(const ProvisionedDevice& device) {
  return tarnwick::debug::Struct("ProvisionedDevice")
      .field("customer_name", tarnwick::debug::str(device.customer_name))
      .field("customer_uid", device.customer_uid.to_string())
      .field("uid", device.uid.to_string())
      .field("sensor_gateway_url", tarnwick::debug::str(device.sensor_gateway_url))
      .finish();
}

}  // namespace tarnwick_desktop
