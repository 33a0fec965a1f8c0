/*
 * Converts between the lowercase words scripts use for entity types and the EntityType enum, and
 * from the enum to its capitalised name; parsing is exact and case-sensitive, and an unknown word
 * gives nothing.
 */
#include "runtime/src/procedure/javascript/host_services.hpp"

namespace tarnwick::procedure::javascript {

std::optional<EntityType> entity_type_from_str(std::string_view word) {
  if (word == "result") return EntityType::Result;
  if (word == "issue") return EntityType::Issue;
  if (word == "event") return EntityType::Event;
  if (word == "pathobservation") return EntityType::PathObservation;
  return std::nullopt;
}

std::string_view entity_type_name(EntityType type) {
  switch (type) {
    case EntityType::Result: return "Result";
    case EntityType::Issue: return "Issue";
    case EntityType::Event: return "Event";
    case EntityType::PathObservation: return "PathObservation";
  }
  // Reached only for a value outside the four enumerators.
  return "Result";
}

}  // namespace tarnwick::procedure::javascript
