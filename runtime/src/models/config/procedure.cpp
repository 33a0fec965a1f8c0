/*
 * Reads a Procedure record from JSON with a key table whose positions match the switch cases, and
 * renders it as debug text. The optional arguments and service_config are read and rendered by the
 * functions of Test and ServiceConfig, so the rules for those values come from those types.
 */
#include "runtime/src/models/config/procedure.hpp"

#include "runtime/src/models/config/reading.hpp"
#include "runtime/src/utils/debug_text.hpp"

namespace tarnwick {

namespace {

// Keys are listed in the order of the switch below; this order, not the order of the struct's
// members, decides which case reads which key.
constexpr json::FieldSpec kProcedureFields[] = {
    {"script_id"},     {"script_version"},   {"arguments", false}, {"service", false},
    {"service_title"}, {"service_category"}, {"target"},           {"service_config", false},
};

}  // namespace

json::Result<Procedure> Procedure::read(json::Deserializer& d) {
  return reading::record<Procedure>(
      d, "Procedure", kProcedureFields, [](Procedure& out, std::size_t i, json::Deserializer& v) -> json::Status {
        switch (i) {
          case 0: return json::store(out.script_id, reading::text(v));
          case 1: return json::store(out.script_version, reading::text(v));
          // Arguments are read with Test::read through optional_of, so a present value must pass
          // Test's own reader.
          case 2: return json::store(out.arguments, reading::optional_of<Test>(v));
          case 3: return json::store(out.service, reading::optional_text(v));
          case 4: return json::store(out.service_title, reading::text(v));
          case 5: return json::store(out.service_category, reading::text(v));
          case 6: return json::store(out.target, reading::text(v));
          case 7: return json::store(out.service_config, reading::optional_of<ServiceConfig>(v));
        }
        return {};
      });
}

std::string debug_text(const Procedure& v) {
  return debug::Struct("Procedure")
      .field("script_id", rendering::text(v.script_id))
      .field("script_version", rendering::text(v.script_version))
      .field("arguments", debug::option(v.arguments, [](const Test& t) { return debug_text(t); }))
      .field("service", rendering::optional_text(v.service))
      .field("service_title", rendering::text(v.service_title))
      .field("service_category", rendering::text(v.service_category))
      .field("target", rendering::text(v.target))
      .field("service_config", debug::option(v.service_config, [](const ServiceConfig& s) { return debug_text(s); }))
      .finish();
}

}  // namespace tarnwick
