// `_tarnwickAsLookup`: a promise of the AS number that originates an address, as a JSON answer. A
// failed look-up resolves with the failure; the promise rejects only when the engine cannot make
// the answer's string.
#include "runtime/src/as_lookup/query.hpp"
#include "runtime/src/procedure/javascript/host_call.hpp"
#include "runtime/src/procedure/javascript/host_function.hpp"
#include "runtime/src/procedure/javascript/qev/functions/functions.hpp"
#include "runtime/src/procedure/javascript/qev/interpreter.hpp"
#include "runtime/src/procedure/models/procedure_result.hpp"

namespace tarnwick::procedure::javascript::functions {
namespace {

std::string answer_json(const std::variant<std::string, as_lookup::query::AsLookupError>& outcome) {
  procedure::models::AsLookupResponse response;
  if (auto* asn = std::get_if<std::string>(&outcome)) {
    response.success = true;
    response.asn = *asn;
  } else {
    response.error = std::get<as_lookup::query::AsLookupError>(outcome).display();
  }
  return response.to_json();
}

JSValue as_lookup(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (!host_fn::check_argc(ctx, argc, 1)) return JS_EXCEPTION;
  // No address is longer than a word: a longer text is invalid and is repeated only cut.
  auto address = host_fn::to_word(ctx, argv[0]);
  if (!address) return JS_EXCEPTION;
  std::shared_ptr<DnsTxtLookupCall> call = host_services(ctx).dns_txt_lookup;
  return begin_host_call(ctx, [call, address = std::move(*address)](HostCallCompletion done) mutable {
    auto deadline = done.deadline();
    auto run_calls = done.run_calls();
    auto completion = std::make_shared<HostCallCompletion>(std::move(done));
    as_lookup::query::lookup_asn(call.get(), std::move(address), deadline, [completion, run_calls](auto outcome) {
      std::string text = answer_json(outcome);
      // The answer waits for the job phase against the run's bound on replies, as every reply does.
      if (auto held = run_calls->replies->take(text.size())) {
        completion->resolve_text(std::move(text), std::move(*held));
        return;
      }
      procedure::models::AsLookupResponse refused;
      refused.error = reply_bound_text();
      completion->resolve_text(refused.to_json());
    });
  });
}

}  // namespace

TarnwickResult<void> register_as_lookup(JSContext* ctx) {
  return host_fn::define_global_function(ctx, "_tarnwickAsLookup", as_lookup, 1, true);
}

}  // namespace tarnwick::procedure::javascript::functions
