// Settling the script's promise of one `_tarnwickCallPal` call, on the interpreter's thread.
#pragma once

#include <quickjs.h>

#include <string>

#include "runtime/src/models/tarnwick_error.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

// Resolves with the JSON text as a script string, or rejects with the TypeError of the runtime
// error (or with the engine's exception when it cannot make the string). When calling resolve or
// reject itself fails, the failure is written to standard output and logged at ERROR: standard
// output alone is not seen in a tray program. Frees nothing it was given.
void settle_call_pal(JSContext* ctx, JSValueConst resolve, JSValueConst reject,
                     const TarnwickResult<std::string>& outcome);

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
