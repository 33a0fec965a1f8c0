#include "runtime/src/procedure/models/procedure_result.hpp"

#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure::models {

ExecutionResult ExecutionResult::from_script_value(const ScriptValueView& value) {
  if (value.is_object()) {
    const auto success = value.property("success");
    if (const bool* flag = std::get_if<bool>(&success); flag && *flag) return {Success{}};
    auto message = value.property("message");
    if (auto* text = std::get_if<std::string>(&message)) return {Failure{std::move(*text)}};
  }
  // The wording speaks of a non-Object type even for an object without a usable declaration; log
  // readers search for this line.
  log::trace("tarnwick::procedure::models::procedure_result",
             "Received non-Object type when converting Execution Result: " + value.type_name());
  return {Failure{"non-Object Execution Result returned from procedure"}};
}

std::string AsLookupResponse::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("success").boolean(success);
  // Exactly one text member: the AS on success, the reason otherwise.
  if (success) {
    w.key("asn").string(asn.value_or(""));
  } else {
    w.key("error").string(error.value_or(""));
  }
  w.end_object();
  return w.take();
}

}  // namespace tarnwick::procedure::models
