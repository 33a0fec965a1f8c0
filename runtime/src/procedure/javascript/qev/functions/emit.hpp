// `_tarnwickEmit`: a script's test results, issues, events and path observations, enriched with the
// device identity, the agent's version, the procedure and the cycle's network context, then handed
// to the issue tracker and the uploader.
#pragma once

#include <string>

#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/procedure/javascript/host_services.hpp"

namespace tarnwick::procedure::javascript::functions {

// The handler behind the script function; an unknown type word is logged and is no error.
TarnwickResult<void> emit_entity(const HostServices& services, std::string type_word, std::string data);

}  // namespace tarnwick::procedure::javascript::functions
