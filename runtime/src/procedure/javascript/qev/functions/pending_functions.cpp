/*
 * Defines three script globals, _tarnwickEmit, _tarnwickGetExistingIssueUid and _tarnwickAsLookup,
 * all backed by one function that throws an InternalError "not available". A script can therefore
 * find each name, but any call to one of them raises an exception.
 */
#include "runtime/src/procedure/javascript/host_function.hpp"
#include "runtime/src/procedure/javascript/qev/functions/functions.hpp"

namespace tarnwick::procedure::javascript::functions {
namespace {
JSValue not_yet(JSContext* ctx, JSValueConst, int, JSValueConst*) { return JS_ThrowInternalError(ctx, "not available"); }
}  // namespace
TarnwickResult<void> register_emit(JSContext* ctx) {
  return host_fn::define_global_function(ctx, "_tarnwickEmit", not_yet, 2, false);
}
TarnwickResult<void> register_get_existing_issue_uid(JSContext* ctx) {
  return host_fn::define_global_function(ctx, "_tarnwickGetExistingIssueUid", not_yet, 1, false);
}
TarnwickResult<void> register_as_lookup(JSContext* ctx) {
  return host_fn::define_global_function(ctx, "_tarnwickAsLookup", not_yet, 1, true);
}
}  // namespace tarnwick::procedure::javascript::functions
