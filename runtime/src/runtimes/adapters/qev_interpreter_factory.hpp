// Connects the procedure runner's ScriptInterpreterFactory to the QuickJS script host: each
// interpreter is a fresh javascript::Interpreter with the runtime's memory limit and the host
// services the caller hands in (`_tarnwickCallPal` is the PAL bridge unless they name another).
#pragma once

#include "runtime/src/procedure/javascript/host_services.hpp"
#include "runtime/src/procedure/javascript/qev/interpreter.hpp"
#include "runtime/src/procedure/runner.hpp"
#include "runtime/src/runtimes/runtime_settings.hpp"

namespace tarnwick::runtimes::adapters {

class QevInterpreterFactory : public procedure::ScriptInterpreterFactory {
 public:
  QevInterpreterFactory(const RuntimeSettings& settings, procedure::javascript::HostServices services);
  TarnwickResult<std::unique_ptr<procedure::ScriptInterpreter>> create(models::Context context, Procedure procedure,
                                                                       DeviceConfig device_config) override;

 private:
  procedure::javascript::HostServices services_;
  procedure::javascript::InterpreterOptions options_;
};

}  // namespace tarnwick::runtimes::adapters
