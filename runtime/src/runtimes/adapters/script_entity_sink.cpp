/*
 * Maps the script host's entity types onto the uploader's and hands each entity to the wrapped
 * sink.
 */
#include "runtime/src/runtimes/adapters/script_entity_sink.hpp"

namespace tarnwick::runtimes::adapters {

entity_uploader::EntityType to_uploader_type(procedure::javascript::EntityType type) {
  using From = procedure::javascript::EntityType;
  using To = entity_uploader::EntityType;
  switch (type) {
    case From::Result: return To::Result;
    case From::Issue: return To::Issue;
    case From::Event: return To::Event;
    case From::PathObservation: return To::PathObservation;
  }
  // Reached only for a value outside the four named cases, which is then sent as a Result.
  return To::Result;
}

void ScriptEntitySink::send_entity(procedure::javascript::EntityType type, std::string json_text) {
  sink_.send_entity(to_uploader_type(type), std::move(json_text));
}

}  // namespace tarnwick::runtimes::adapters
