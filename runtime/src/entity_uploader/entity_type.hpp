// The kinds of entity the runtime uploads, and one queued entity: its kind and its JSON text.
#pragma once

#include <string>
#include <string_view>

#include "runtime/src/models/tarnwick_error.hpp"

namespace tarnwick::entity_uploader {

enum class EntityType { Result, Issue, Event, PathObservation };

// The kind a script names ("result", "Issue", "PATHOBSERVATION"...): the whole text lower-cased,
// nothing trimmed. Any other name is ScriptInterpreterError.
TarnwickResult<EntityType> entity_type_from_str(std::string_view name);
// The backend path segment: "test-result", "issue", "event", "path-observation-result".
std::string_view path_segment(EntityType type);
// The name log lines use: "Result", "Issue", "Event", "PathObservation".
std::string_view log_name(EntityType type);

struct QueuedEntity {
  EntityType type = EntityType::Result;
  std::string json;
};

}  // namespace tarnwick::entity_uploader
