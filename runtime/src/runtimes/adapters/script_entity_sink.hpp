// Connects the script host's EntitySink to the uploader's EntitySink (the process-wide uploader by
// default), mapping the host's entity kinds onto the uploader's.
#pragma once

#include "runtime/src/entity_uploader/uploader.hpp"
#include "runtime/src/procedure/javascript/host_services.hpp"

namespace tarnwick::runtimes::adapters {

entity_uploader::EntityType to_uploader_type(procedure::javascript::EntityType type);

class ScriptEntitySink final : public procedure::javascript::EntitySink {
 public:
  explicit ScriptEntitySink(entity_uploader::EntitySink& sink = entity_uploader::EntityUploader::process_sink())
      : sink_(sink) {}
  void send_entity(procedure::javascript::EntityType type, std::string json_text) override;

 private:
  entity_uploader::EntitySink& sink_;
};

}  // namespace tarnwick::runtimes::adapters
