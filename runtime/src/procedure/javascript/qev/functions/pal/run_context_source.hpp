// What the bridge needs of the run in progress: the device configuration of its run context,
// for the feature switch that lets scripts trace network paths. The script host owns the run
// context; it hands the bridge a reader of it.
#pragma once

#include "runtime/src/models/config/device_config.hpp"
#include "runtime/src/models/tarnwick_error.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

class RunContextSource {
 public:
  virtual ~RunContextSource() = default;
  // A copy of the device configuration of the run in progress, or the error of fetching it (no
  // run context set, or its lock unusable).
  virtual TarnwickResult<tarnwick::DeviceConfig> device_config() const = 0;
};

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
