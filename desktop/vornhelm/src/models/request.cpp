/*
 * Reads and writes the privileged pipe's request as a one-member JSON object whose key names the
 * command and whose value is its payload. kCommands ties each variant index to its name, so
 * command_name, the tag reader and read_command all rely on its order matching VornhelmRequest's
 * alternatives. Reading runs read_request, then read_tagged_enum, then read_command, which picks
 * the payload reader by index. Writing runs serialize_request, then write_payload. wipe_secret
 * clears StoreSecret's value, and request_debug_text prints that value as "***".
 */
#include "desktop/vornhelm/src/models/request.hpp"

#include <array>

#include "desktop/vornhelm/src/models/vantrel_json.hpp"
#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/wipe.hpp"

namespace vornhelm::models {

namespace {

// Indexed in the variant's own order, so QueryPacketCapture is 7 and StopPacketCapture 8, as in
// VornhelmRequest. Reordering this array or the variant without the other would give commands the
// wrong names and payload readers.
constexpr std::array<std::string_view, 10> kCommands = {
    "StoreSecret",       "GetSecret",          "DestroyStronghold", "ReadMdmProvisioningToken",
    "ClearMdmProvisioningToken", "GetPreferences", "StartPacketCapture", "QueryPacketCapture",
    "StopPacketCapture", "TakeVantrel"};

json::Result<std::string> read_text(json::Deserializer& d) { return d.read_string(); }

// A record without fields: only null.
json::Status read_unit_struct(json::Deserializer& d, std::string_view name) {
  // Null is the only accepted payload. Any other value is read as content so that the error can
  // name what was found: {"GetPreferences":{}} fails as an invalid type where "unit struct
  // GetPreferences" was expected.
  auto is_null = d.read_null_for_option();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) return {};
  auto found = d.read_content();
  if (!found) return std::unexpected(std::move(found.error()));
  return std::unexpected(d.fix_position(json::invalid_type(found->unexpected(), "unit struct " + std::string(name))));
}

// Starts from a default-constructed T and lets read_record call read_field for each field it
// reads. The index passed in is the field's position in `fields`, and members that are not read
// keep their defaults.
template <class T, std::size_t N, class Read>
json::Result<T> read_payload(json::Deserializer& d, std::string_view name, const std::array<json::FieldSpec, N>& fields,
                             Read&& read_field) {
  T out;
  auto st = json::read_record(d, name, fields, [&](std::size_t i, json::Deserializer& v) { return read_field(out, i, v); });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// `index` is the tag's position in kCommands; each case reads that command's payload record and
// places it in the matching alternative.
json::Result<VornhelmRequest> read_command(std::size_t index, json::Deserializer& d) {
  using R = json::Result<VornhelmRequest>;
  // Moves a payload into the request variant, or passes a payload error through unchanged.
  auto wrap = [](auto result) -> R {
    if (!result) return std::unexpected(std::move(result.error()));
    return VornhelmRequest{std::move(*result)};
  };
  switch (index) {
    case 0: {
      static constexpr std::array<json::FieldSpec, 3> f = {{{"stronghold_path"}, {"key"}, {"value"}}};
      return wrap(read_payload<StoreSecret>(d, "StoreSecret", f, [](StoreSecret& o, std::size_t i, json::Deserializer& v) {
        // The field index picks the member: 0 is stronghold_path, 1 is key, and any other index
        // (2) is value.
        return json::store(i == 0 ? o.stronghold_path : i == 1 ? o.key : o.value, read_text(v));
      }));
    }
    case 1: {
      static constexpr std::array<json::FieldSpec, 2> f = {{{"stronghold_path"}, {"key"}}};
      return wrap(read_payload<GetSecret>(d, "GetSecret", f, [](GetSecret& o, std::size_t i, json::Deserializer& v) {
        return json::store(i == 0 ? o.stronghold_path : o.key, read_text(v));
      }));
    }
    case 2: {
      static constexpr std::array<json::FieldSpec, 1> f = {{{"stronghold_path"}}};
      return wrap(read_payload<DestroyStronghold>(d, "DestroyStronghold", f,
                                                  [](DestroyStronghold& o, std::size_t, json::Deserializer& v) {
                                                    return json::store(o.stronghold_path, read_text(v));
                                                  }));
    }
    case 3:
    case 4:
    case 5: {
      // The three commands without a payload share one reader; `index` then picks which empty
      // alternative to return.
      auto st = read_unit_struct(d, kCommands[index]);
      if (!st) return std::unexpected(std::move(st.error()));
      if (index == 3) return VornhelmRequest{ReadMdmProvisioningToken{}};
      if (index == 4) return VornhelmRequest{ClearMdmProvisioningToken{}};
      return VornhelmRequest{GetPreferences{}};
    }
    case 6:
    case 8: {
      // Start and Stop have the same single field, so both are read as StartPacketCapture. Passing
      // kCommands[index] as the record name keeps error messages naming the real command. For
      // index 8 the name is then moved into a StopPacketCapture.
      static constexpr std::array<json::FieldSpec, 1> f = {{{"interface_name"}}};
      auto name = read_payload<StartPacketCapture>(d, kCommands[index], f,
                                                   [](StartPacketCapture& o, std::size_t, json::Deserializer& v) {
                                                     return json::store(o.interface_name, read_text(v));
                                                   });
      if (!name) return std::unexpected(std::move(name.error()));
      if (index == 6) return VornhelmRequest{std::move(*name)};
      return VornhelmRequest{StopPacketCapture{std::move(name->interface_name)}};
    }
    case 7: {
      static constexpr std::array<json::FieldSpec, 3> f = {{{"interface_name"}, {"start_time"}, {"end_time"}}};
      return wrap(read_payload<QueryPacketCapture>(
          d, "QueryPacketCapture", f, [](QueryPacketCapture& o, std::size_t i, json::Deserializer& v) -> json::Status {
            if (i == 0) return json::store(o.interface_name, read_text(v));
            // Indices 1 and 2 are start_time and end_time, both read as signed 64-bit integers.
            return json::store(i == 1 ? o.start_time : o.end_time, json::read_integer<std::int64_t>(v));
          }));
    }
    // Every index other than 0 through 8 is read as TakeVantrel.
    default: {
      // Unlike the other three fields, sport and dport carry false in their FieldSpec. Each is
      // read through read_optional, so a port is either a uint16 or empty.
      static constexpr std::array<json::FieldSpec, 5> f = {
          {{"target_ip"}, {"protocol"}, {"sport", false}, {"dport", false}, {"config"}}};
      return wrap(read_payload<TakeVantrel>(
          d, "TakeVantrel", f, [](TakeVantrel& o, std::size_t i, json::Deserializer& v) -> json::Status {
            switch (i) {
              case 0: return json::store(o.target_ip, read_ip(v));
              case 1: return json::store(o.protocol, read_protocol(v));
              case 2:
              case 3:
                return json::store(i == 2 ? o.sport : o.dport,
                                   json::read_optional<std::uint16_t>(v, json::read_integer<std::uint16_t>));
              default: return json::store(o.config, read_config(v));
            }
          }));
    }
  }
}

// Writes only the payload value, because the caller has already written the command key. The three
// commands without a payload fall to the last branch and write null, which gives
// {"GetPreferences":null}.
void write_payload(json::Writer& w, const VornhelmRequest& request) {
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, StoreSecret>) {
          w.begin_object().key("stronghold_path").string(p.stronghold_path).key("key").string(p.key);
          w.key("value").string(p.value).end_object();
        } else if constexpr (std::is_same_v<P, GetSecret>) {
          w.begin_object().key("stronghold_path").string(p.stronghold_path).key("key").string(p.key).end_object();
        } else if constexpr (std::is_same_v<P, DestroyStronghold>) {
          w.begin_object().key("stronghold_path").string(p.stronghold_path).end_object();
        } else if constexpr (std::is_same_v<P, StartPacketCapture> || std::is_same_v<P, StopPacketCapture>) {
          w.begin_object().key("interface_name").string(p.interface_name).end_object();
        } else if constexpr (std::is_same_v<P, QueryPacketCapture>) {
          w.begin_object().key("interface_name").string(p.interface_name);
          w.key("start_time").i64(p.start_time).key("end_time").i64(p.end_time).end_object();
        } else if constexpr (std::is_same_v<P, TakeVantrel>) {
          w.begin_object().key("target_ip").string(vantrel::ip_text(p.target_ip));
          w.key("protocol").string(vantrel::protocol_name(p.protocol));
          // Both ports are always written: as a number when set, and as null when empty.
          w.key("sport");
          if (p.sport) w.u64(*p.sport);
          else w.null();
          w.key("dport");
          if (p.dport) w.u64(*p.dport);
          else w.null();
          w.key("config");
          write_config(w, p.config);
          w.end_object();
        } else {
          w.null();
        }
      },
      request);
}

}  // namespace

// request.index() gives the right name only while kCommands follows the variant's order.
std::string_view command_name(const VornhelmRequest& request) { return kCommands[request.index()]; }

std::string serialize_request(const VornhelmRequest& request) {
  json::Writer w;
  // A secret's request is written into a buffer sized for it at once: an outgrown one would go back
  // to the heap holding part of the secret. An escaped byte takes at most six ("\u001f"); 128 more
  // hold the names and punctuation.
  if (const auto* store = std::get_if<StoreSecret>(&request))
    w.reserve(6 * (store->stronghold_path.size() + store->key.size() + store->value.size()) + 128);
  // The text is a one-member object such as {"GetSecret":{"stronghold_path":"…","key":"…"}}: the
  // command name keyed to its payload.
  w.begin_object().key(command_name(request));
  write_payload(w, request);
  w.end_object();
  return w.take();
}

json::Result<VornhelmRequest> read_request(std::string_view text) {
  // A tag given with no payload value reaches the callback as a null pointer and is refused as a
  // unit variant, so a command without a payload must be sent as
  // {"ReadMdmProvisioningToken":null}.
  return json::from_str<VornhelmRequest>(text, [](json::Deserializer& d) -> json::Result<VornhelmRequest> {
    std::optional<VornhelmRequest> out;
    auto st = d.read_tagged_enum(kCommands, "variant identifier",
                                 [&](std::size_t index, json::Deserializer* payload) -> json::Status {
                                   if (!payload) return std::unexpected(json::unit_variant_error());
                                   auto r = read_command(index, *payload);
                                   if (!r) return std::unexpected(std::move(r.error()));
                                   out = std::move(*r);
                                   return {};
                                 });
    if (!st) return std::unexpected(std::move(st.error()));
    return std::move(*out);
  });
}

// Only StoreSecret carries a secret; every other request is left unchanged.
void wipe_secret(VornhelmRequest& request) {
  if (auto* store = std::get_if<StoreSecret>(&request)) tarnwick::wipe(store->value);
}

std::string request_debug_text(const VornhelmRequest& request) {
  namespace debug = tarnwick::debug;
  // Each payload is written as a named record of its fields. StoreSecret's value appears only as
  // "***", never as its text.
  std::string payload = std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, StoreSecret>) {
          return debug::Struct("StoreSecret").field("stronghold_path", debug::str(p.stronghold_path))
              .field("key", debug::str(p.key)).field("value", "\"***\"").finish();
        } else if constexpr (std::is_same_v<P, GetSecret>) {
          return debug::Struct("GetSecret").field("stronghold_path", debug::str(p.stronghold_path))
              .field("key", debug::str(p.key)).finish();
        } else if constexpr (std::is_same_v<P, DestroyStronghold>) {
          return debug::Struct("DestroyStronghold").field("stronghold_path", debug::str(p.stronghold_path)).finish();
        } else if constexpr (std::is_same_v<P, StartPacketCapture>) {
          return debug::Struct("StartPacketCapture").field("interface_name", debug::str(p.interface_name)).finish();
        } else if constexpr (std::is_same_v<P, StopPacketCapture>) {
          return debug::Struct("StopPacketCapture").field("interface_name", debug::str(p.interface_name)).finish();
        } else if constexpr (std::is_same_v<P, QueryPacketCapture>) {
          return debug::Struct("QueryPacketCapture").field("interface_name", debug::str(p.interface_name))
              .field("start_time", std::to_string(p.start_time)).field("end_time", std::to_string(p.end_time)).finish();
        } else if constexpr (std::is_same_v<P, TakeVantrel>) {
          // A set port prints as its number; an empty one prints in debug::option's form for an
          // empty value.
          auto port = [](const std::optional<std::uint16_t>& v) {
            return debug::option(v, [](std::uint16_t x) { return std::to_string(x); });
          };
          return debug::Struct("TakeVantrel").field("target_ip", vantrel::ip_text(p.target_ip))
              .field("protocol", std::string(vantrel::protocol_name(p.protocol))).field("sport", port(p.sport))
              .field("dport", port(p.dport)).field("config", config_debug_text(p.config)).finish();
        } else if constexpr (std::is_same_v<P, ReadMdmProvisioningToken>) {
          return "ReadMdmProvisioningToken";
        } else if constexpr (std::is_same_v<P, ClearMdmProvisioningToken>) {
          return "ClearMdmProvisioningToken";
        } else {
          return "GetPreferences";
        }
      },
      request);
  // The command name wraps the payload text, so GetPreferences prints as
  // GetPreferences(GetPreferences).
  return std::string(command_name(request)) + "(" + payload + ")";
}

}  // namespace vornhelm::models
