/*
 * Writes and reads the reply envelope, and supplies the value writers and readers for each result
 * kind, which write_operation_result and decode_reply_result are called with. An operation result
 * is an object tagged "Ok" or "Err". read_result_document reads that tag, passes an Ok payload to
 * the caller's reader and stores an Err payload in `err`. When decoding fails, result text that
 * was already read is wiped before the error is returned.
 */
#include "desktop/vornhelm/src/models/response.hpp"

#include <array>

#include "desktop/vornhelm/src/models/vantrel_json.hpp"
#include "runtime/src/utils/wipe.hpp"

namespace vornhelm::models {

namespace {
constexpr std::array<std::string_view, 2> kResult = {"Ok", "Err"};
}

std::string write_envelope(const VornhelmResponse& response) {
  json::Writer w;
  w.begin_object().key("json_string").string(response.json_string);
  w.key("execution_logs").string(response.execution_logs).end_object();
  return w.take();
}

json::Result<VornhelmResponse> decode_response_envelope(std::string_view bytes) {
  static constexpr std::array<json::FieldSpec, 2> fields = {{{"json_string"}, {"execution_logs"}}};
  // Read in place, so that an envelope that fails after its result was read (a field missing,
  // trailing characters) wipes that result: it may carry a secret.
  VornhelmResponse out;
  auto st = json::read_document(bytes, [&](json::Deserializer& d) {
    return json::read_record(d, "VornhelmResponse", fields, [&](std::size_t i, json::Deserializer& v) {
      return json::store(i == 0 ? out.json_string : out.execution_logs, v.read_string());
    });
  });
  if (!st) {
    tarnwick::wipe(out.json_string);
    return std::unexpected(std::move(st.error()));
  }
  return out;
}

void write_text(json::Writer& w, const std::string& v) { w.string(v); }
void write_optional_text(json::Writer& w, const std::optional<std::string>& v) {
  if (v) w.string(*v);
  else w.null();
}
void write_nothing(json::Writer& w, const Nothing&) { w.null(); }
// A 1,000,000-byte capture reserves the current length plus 4,000,016 characters: up to three
// digits and a comma for each byte, plus the brackets.
void write_optional_bytes(json::Writer& w, const std::optional<Bytes>& v) {
  if (!v) {
    w.null();
    return;
  }
  // A capture archive has millions of bytes: each written as digits straight into the one text,
  // whose room (up to four bytes a byte) is made once.
  w.reserve(w.str().size() + v->size() * 4 + 16);
  w.begin_array();
  // Bytes go out as a JSON array of numbers from 0 to 255, not as a string.
  for (std::uint8_t byte : *v) w.u64(byte);
  w.end_array();
}
// These keys are camelCase, unlike the snake_case keys of the envelope and the requests.
void write_preferences(json::Writer& w, const Preferences& p) {
  w.begin_object().key("showAdvancedSection").boolean(p.show_advanced_section);
  w.key("customLogoUrl");
  write_optional_text(w, p.custom_logo_url);
  w.end_object();
}
void write_vantrel_value(json::Writer& w, const vantrel::Vantrel& v) { write_vantrel(w, v); }

// Nothing is written as null and read back only from null. Any other value is reported as an
// invalid type where "unit" was expected.
json::Result<Nothing> read_nothing(json::Deserializer& d) {
  auto is_null = d.read_null_for_option();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) return Nothing{};
  auto found = d.read_content();
  if (!found) return std::unexpected(std::move(found.error()));
  return std::unexpected(d.fix_position(json::invalid_type(found->unexpected(), "unit")));
}

json::Result<std::string> read_text(json::Deserializer& d) { return d.read_string(); }

json::Result<std::optional<std::string>> read_optional_text(json::Deserializer& d) {
  return json::read_optional<std::string>(d, [](json::Deserializer& e) { return e.read_string(); });
}

json::Result<std::optional<Bytes>> read_optional_bytes(json::Deserializer& d) {
  return json::read_optional<Bytes>(d, [](json::Deserializer& e) {
    // Each array element is read as a uint8 integer.
    return json::read_list<std::uint8_t>(e, json::read_integer<std::uint8_t>);
  });
}

json::Result<Preferences> read_preferences(json::Deserializer& d) {
  // customLogoUrl carries false in its FieldSpec, as TakeVantrel's ports do, and its value may
  // also be null.
  static constexpr std::array<json::FieldSpec, 2> fields = {{{"showAdvancedSection"}, {"customLogoUrl", false}}};
  Preferences out;
  auto st = json::read_record(d, "Preferences", fields, [&](std::size_t i, json::Deserializer& v) -> json::Status {
    if (i == 0) return json::store(out.show_advanced_section, v.read_bool());
    return json::store(out.custom_logo_url, read_optional_text(v));
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<vantrel::Vantrel> read_vantrel_value(json::Deserializer& d) { return read_vantrel(d); }

json::Status read_result_document(std::string_view text, json::FunctionRef<json::Status(json::Deserializer&)> read_ok,
                                  std::optional<VornhelmError>& err) {
  return json::read_document(text, [&](json::Deserializer& d) -> json::Status {
    // A tag with no payload value is refused. By kResult, index 0 is Ok and index 1 is Err.
    return d.read_tagged_enum(kResult, "`Ok` or `Err`", [&](std::size_t index, json::Deserializer* payload) -> json::Status {
      if (!payload) return std::unexpected(json::unit_variant_error());
      // The Ok value goes to the caller's reader, which keeps it itself; only an Err is decoded
      // here and stored in `err`.
      if (index == 0) return read_ok(*payload);
      auto e = read_error(*payload);
      if (!e) return std::unexpected(std::move(e.error()));
      err = std::move(*e);
      return {};
    });
  });
}

}  // namespace vornhelm::models
