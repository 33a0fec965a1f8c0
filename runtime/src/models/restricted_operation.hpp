// The RestrictedOperation error from the configuration's restriction kind.
#pragma once

#include "runtime/src/models/config/global.hpp"
#include "runtime/src/models/tarnwick_error.hpp"

namespace tarnwick {

// Carries the restriction's variant name ("DoNotUploadTestResults"), not its wire text.
TarnwickError restricted_operation(Restriction restriction);

}  // namespace tarnwick
