// The registrations of the host functions a script run gets, in the order the interpreter calls them.
#pragma once

#include <quickjs.h>

#include <optional>
#include <string_view>

#include "runtime/src/models/tarnwick_error.hpp"

namespace tarnwick::procedure::javascript::functions {

TarnwickResult<void> register_emit(JSContext* ctx);
TarnwickResult<void> register_log(JSContext* ctx);
// `call_pal` null registers the PAL bridge (qev/functions/pal/call_pal_host_function.hpp).
TarnwickResult<void> register_call_pal(JSContext* ctx, JSCFunction* call_pal);
TarnwickResult<void> register_generate_uid(JSContext* ctx);
TarnwickResult<void> register_get_existing_issue_uid(JSContext* ctx);
TarnwickResult<void> register_as_lookup(JSContext* ctx);
TarnwickResult<void> register_set_execution_result(JSContext* ctx);

}  // namespace tarnwick::procedure::javascript::functions
