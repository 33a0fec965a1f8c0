/*
 * Gives VornhelmError its user-facing text and its JSON wire form. In that form NotInstalled is
 * the bare string "NotInstalled" and the other kinds are one-key objects that map the variant name
 * to the text. write_error and read_error share the kVariants table, whose positions are the Kind
 * values.
 */
#include "desktop/vornhelm/src/models/vornhelm_error.hpp"

#include <array>
#include <string_view>

namespace vornhelm::models {

namespace json = tarnwick::json;

namespace {
// Position equals the Kind value: write_error indexes by kind, and read_error casts the matched
// index back to Kind.
constexpr std::array<std::string_view, 4> kVariants = {"UnexpectedError", "OperationalError", "NotInstalled",
                                                       "NotAllowed"};
}

std::string VornhelmError::display() const {
  switch (kind) {
    case Kind::UnexpectedError: return "Unexpected error: " + text;
    case Kind::OperationalError: return "Operational error: " + text;
    case Kind::NotInstalled: return "Vornhelm is not installed";
    case Kind::NotAllowed: return "Operation not allowed: " + text;
  }
  // Reached only for a kind outside the four enumerators; returns an empty string.
  return {};
}

void write_error(json::Writer& w, const VornhelmError& e) {
  if (e.kind == VornhelmError::Kind::NotInstalled) {
    // NotInstalled goes out as a bare string, and any text it holds is dropped.
    w.string("NotInstalled");
    return;
  }
  w.begin_object().key(kVariants[static_cast<std::size_t>(e.kind)]).string(e.text).end_object();
}

json::Result<VornhelmError> read_error(json::Deserializer& d) {
  VornhelmError out;
  auto st = d.read_tagged_enum(kVariants, "variant identifier",
                               [&](std::size_t index, json::Deserializer* payload) -> json::Status {
                                 out.kind = static_cast<VornhelmError::Kind>(index);
                                 if (out.kind == VornhelmError::Kind::NotInstalled) {
                                   // A payload-less NotInstalled is the bare-string form.
                                   if (!payload) return {};
                                   auto is_null = payload->read_null_for_option();
                                   if (!is_null) return std::unexpected(std::move(is_null.error()));
                                   // {"NotInstalled":null} is also accepted. Any other payload is
                                   // read once so the error can name the type that was found,
                                   // against the expected "unit".
                                   if (*is_null) return {};
                                   auto found = payload->read_content();
                                   if (!found) return std::unexpected(std::move(found.error()));
                                   return std::unexpected(
                                       payload->fix_position(json::invalid_type(found->unexpected(), "unit")));
                                 }
                                 // The three text-carrying kinds must have a payload, so a bare
                                 // "OperationalError" string is rejected.
                                 if (!payload) return std::unexpected(json::unit_variant_error());
                                 return json::store(out.text, payload->read_string());
                               });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace vornhelm::models
