// Connects the script host's GlobalStateSource to the runtime's GlobalState.
#pragma once

#include "runtime/src/procedure/javascript/host_services.hpp"

namespace tarnwick::runtimes::adapters {

class ScriptGlobalState final : public procedure::javascript::GlobalStateSource {
 public:
  TarnwickResult<procedure::javascript::GlobalStateSnapshot> get() const override;
};

}  // namespace tarnwick::runtimes::adapters
