/*
 * Maps entity kinds between a script's name, the backend's path segment and the log name. Parsing
 * lower-cases ASCII letters only and compares the whole text, so ' result' with a leading space
 * fails.
 */
#include "runtime/src/entity_uploader/entity_type.hpp"


namespace tarnwick::entity_uploader {

TarnwickResult<EntityType> entity_type_from_str(std::string_view name) {
  // ASCII lower-casing is the whole of it here: no other character lower-cases into the letters
  // of these four names.
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "result") return EntityType::Result;
  if (lower == "issue") return EntityType::Issue;
  if (lower == "event") return EntityType::Event;
  if (lower == "pathobservation") return EntityType::PathObservation;
  // Every unknown name gives the same error, which carries nothing of the name.
  return std::unexpected(TarnwickError::script_interpreter_error());
}

std::string_view path_segment(EntityType type) {
  switch (type) {
    case EntityType::Result: return "test-result";
    case EntityType::Issue: return "issue";
    case EntityType::Event: return "event";
    case EntityType::PathObservation: return "path-observation-result";
  }
  // Reached only for a value outside the enum, which then counts as Event.
  return "event";
}

std::string_view log_name(EntityType type) {
  switch (type) {
    case EntityType::Result: return "Result";
    case EntityType::Issue: return "Issue";
    case EntityType::Event: return "Event";
    case EntityType::PathObservation: return "PathObservation";
  }
  return "Event";
}

}  // namespace tarnwick::entity_uploader
