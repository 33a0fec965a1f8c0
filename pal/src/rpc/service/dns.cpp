// ResolveDns, ReverseDns and DnsTxtLookup. A failed look-up is answered with the reply's failure
// arm and its reason number; the call itself always succeeds.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames
#include "pal/src/dns/query.hpp"
#include "pal/src/rpc/service/pal_service.hpp"
#include "pal/src/rpc/utils/stoppable.hpp"
#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"

#include <chrono>

namespace pal::rpc::service {
namespace {

namespace log = tarnwick::log;

// The operating system's look-up gets this long before the call answers with a time-out.
constexpr std::chrono::seconds kSystemLookupLimit{5};

grpc::Status cancelled() { return grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"); }

// Renders Ok(...) through the given renderer, or Err(...) through the error's debug text, for the
// trace logs.
template <class T, class E>
std::string outcome_debug(const std::expected<T, E>& outcome, auto&& render) {
  return outcome ? tarnwick::debug::tuple("Ok", {render(*outcome)}) : tarnwick::debug::tuple("Err", {outcome.error().debug()});
}

}  // namespace

asio::awaitable<Response<tarnwick::ResolveDnsResponse>> PalService::resolve_dns(
    Request<tarnwick::ResolveDnsRequest> request) const {
  log::trace(kTarget, "Received Resolve DNS request: " + request_debug_text(request));
  const auto message = std::move(request.message);
  const std::string host = message.host();

  using Outcome = std::expected<dns::DnsResponse, dns::ResolveDnsError>;
  // Starts as a time-out: a system look-up stopped by its limit leaves no result, and the call
  // then answers with this failure.
  Outcome outcome = std::unexpected(dns::ResolveDnsError::timeout());
  unsigned char bytes[16];
  int family = 0;
  // A host that parses as an IP address is refused as a domain name, and no look-up is made.
  if (dns::parse_ip_address(host, family, bytes)) {
    outcome = std::unexpected(dns::ResolveDnsError::domain_name_is_ip_address(host));
  } else if (!message.has_dns_server()) {
    // With no server given, the operating system's resolver is asked on port 53.
    const bool ipv6 = message.ipv6();
    // Named, not a temporary of the co_await expression: GCC 12 may destroy such temporaries twice.
    auto work = [host, ipv6](const std::atomic<bool>&) { return dns::query::system_lookup(host, 53, ipv6); };
    // Limited to kSystemLookupLimit. The work does not read the stop flag, so this limit is what
    // bounds the wait.
    auto run = co_await utils::run_stoppable<Outcome>(blocking(), std::move(work), kSystemLookupLimit);
    // Only cancellation of the call is an error. A stop for the limit falls through with the
    // time-out outcome.
    if (run.stopped == utils::StopReason::Cancelled) co_return std::unexpected(cancelled());
    if (run.result) outcome = std::move(*run.result);
  } else {
    // Building a resolver for the given server can fail, and that error is answered as the failure
    // arm.
    auto resolver = dns::build_resolver(message.dns_server(), message.no_edns(), message.no_tcp(), 53);
    if (!resolver) {
      outcome = std::unexpected(resolver.error());
    } else {
      const bool ipv6 = message.ipv6();
      auto work = [options = *resolver, host, ipv6](const std::atomic<bool>& stop) {
        return dns::query::server_lookup(options, host, ipv6, stop);
      };
      // No limit here; the work is given the stop flag to wind down with.
      auto run = co_await utils::run_stoppable<Outcome>(blocking(), std::move(work));
      // Any stop reason is answered as CANCELLED, and the result is read only when nothing stopped
      // the work.
      if (run.stopped != utils::StopReason::None) co_return std::unexpected(cancelled());
      outcome = std::move(*run.result);
    }
  }

  // The trace line shows the response or the error's debug text, before the reply is built.
  log::trace(kTarget, "DNS response: " + (outcome ? dns::debug_text(*outcome) : outcome.error().debug()));
  tarnwick::ResolveDnsResponse reply;
  if (outcome) {
    auto* success = reply.mutable_success();
    for (const auto& a : outcome->answers) {
      auto* answer = success->add_answers();
      answer->set_record_type(a.record_type);
      answer->set_ip(a.ip);
    }
    // The query time is narrowed to 32 bits for the reply.
    success->set_query_time(static_cast<std::uint32_t>(outcome->query_time));
  } else {
    log::warn(kTarget, "DNS lookup error " + outcome.error().display());
    // The reply carries reason() while the log gets display(), so the two show different views of
    // the same error.
    reply.mutable_failure()->set_reason(outcome.error().reason());
  }
  co_return reply;
}

// Has the same shape as the server path of resolve_dns: no time limit, any stop becomes CANCELLED,
// and otherwise the result is present.
asio::awaitable<Response<tarnwick::ReverseDnsResponse>> PalService::reverse_dns(
    Request<tarnwick::ReverseDnsRequest> request) const {
  log::trace(kTarget, "Received Reverse DNS request: " + request_debug_text(request));
  const std::string ip = request.message.ip();
  using Outcome = std::expected<std::string, dns::ReverseDnsError>;
  auto work = [ip](const std::atomic<bool>& stop) { return dns::reverse_query::reverse_lookup(ip, stop); };
  auto run = co_await utils::run_stoppable<Outcome>(blocking(), std::move(work));
  if (run.stopped != utils::StopReason::None) co_return std::unexpected(cancelled());
  // Present here, because every stopped run has already returned.
  const Outcome& outcome = *run.result;
  log::trace(kTarget, "Reverse DNS response for " + ip + ": " +
                          outcome_debug(outcome, [](const std::string& s) { return tarnwick::debug::str(s); }));
  tarnwick::ReverseDnsResponse reply;
  if (outcome) {
    reply.mutable_success()->set_hostname(*outcome);
  } else {
    log::warn(kTarget, "Reverse DNS lookup error: " + outcome.error().display());
    reply.mutable_failure()->set_reason(outcome.error().reason());
  }
  co_return reply;
}

// Has the same shape as reverse_dns, with a list of records as the successful value.
asio::awaitable<Response<tarnwick::DnsTxtLookupResponse>> PalService::dns_txt_lookup(
    Request<tarnwick::DnsTxtLookupRequest> request) const {
  log::trace(kTarget, "Received DNS TXT Lookup request: " + request_debug_text(request));
  const std::string hostname = request.message.hostname();
  using Outcome = std::expected<std::vector<std::string>, dns::DnsTxtLookupError>;
  auto work = [hostname](const std::atomic<bool>& stop) { return dns::txt_query::txt_lookup(hostname, stop); };
  auto run = co_await utils::run_stoppable<Outcome>(blocking(), std::move(work));
  if (run.stopped != utils::StopReason::None) co_return std::unexpected(cancelled());
  // Present here, for the same reason as in reverse_dns.
  const Outcome& outcome = *run.result;
  log::trace(kTarget, "DNS TXT Lookup response for " + hostname + ": " +
                          outcome_debug(outcome, [](const std::vector<std::string>& v) {
                            return tarnwick::debug::list_of(v, [](const std::string& s) { return tarnwick::debug::str(s); });
                          }));
  tarnwick::DnsTxtLookupResponse reply;
  if (outcome) {
    // Records keep the order they were returned in. With zero records mutable_success is never
    // called, so the reply has neither arm set.
    for (const auto& r : *outcome) reply.mutable_success()->add_records(r);
  } else {
    log::warn(kTarget, "DNS TXT lookup error: " + outcome.error().display());
    reply.mutable_failure()->set_reason(outcome.error().reason());
  }
  co_return reply;
}

}  // namespace pal::rpc::service
