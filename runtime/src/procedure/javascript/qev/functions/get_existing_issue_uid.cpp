// `_tarnwickGetExistingIssueUid`: whether the issue tracker holds an issue with the given code on
// this run's network for this run's service, and its uid.
#include "runtime/src/procedure/javascript/host_function.hpp"
#include "runtime/src/procedure/javascript/qev/functions/functions.hpp"
#include "runtime/src/procedure/javascript/qev/interpreter.hpp"
#include "runtime/src/procedure/javascript/run_state.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure::javascript::functions {
namespace {

// The log target under which a failed run-context lookup is reported.
constexpr std::string_view kGetExistingIssueUidTarget = "tarnwick::procedure::javascript::qev::functions::get_existing_issue_uid";

JSValue get_existing_issue_uid(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (!host_fn::check_argc(ctx, argc, 1)) return JS_EXCEPTION;
  // The code is taken whole, not cut as a word is, because the store matches the key exactly.
  auto code = host_fn::to_text(ctx, argv[0]);
  if (!code) return JS_EXCEPTION;
  // With no run in progress, the failure is logged and the script gets undefined, not an
  // exception.
  auto run = InterpreterRunContext::try_get();
  if (!run) {
    log::error(kGetExistingIssueUidTarget, "Error getting existing issue UID: " + run.error().debug());
    return JS_UNDEFINED;
  }
  const auto& services = host_services(ctx);
  // A run without an issue tracker answers just as one holding no such issue would.
  if (!services.issues) return JS_UNDEFINED;
  // The key is built from this run's network and service, and both the key and the code are moved,
  // so the script's text is copied only once.
  IssueKey key{std::move(*code), run->context.network_key, run->procedure.service};
  auto uid = services.issues->existing_issue_uid(std::move(key));
  if (!uid) return JS_UNDEFINED;
  std::string text = uid->to_string();
  return JS_NewStringLen(ctx, text.data(), text.size());
}

}  // namespace

TarnwickResult<void> register_get_existing_issue_uid(JSContext* ctx) {
  return host_fn::define_global_function(ctx, "_tarnwickGetExistingIssueUid", get_existing_issue_uid, 1, false);
}

}  // namespace tarnwick::procedure::javascript::functions
