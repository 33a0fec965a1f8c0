// Packet capture and path observation: thin handlers over the privileged service's client. Each
// privileged call blocks for one exchange (a whole trace for PathObservation), so it runs on the
// blocking pool.
#include <fmt/format.h>

#include "desktop/vornhelm/src/client/client.hpp"
#include "desktop/vornhelm/src/models/vantrel_json.hpp"
#include "pal/src/network_interface/network_interface.hpp"
#include "pal/src/platform/platform.hpp"
#include "pal/src/rpc/service/pal_service.hpp"
#include "pal/src/rpc/utils/path_conversion.hpp"
#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::rpc::service {

// The interface name is copied into the lambda, so the work owns it while the coroutine is
// suspended on the blocking pool.
asio::awaitable<Response<Empty>> PalService::start_pcap(Request<tarnwick::StartPcapRequest> request) const {
  // Named before it is awaited: GCC 12 may destroy a temporary inside a co_await expression twice.
  auto start = [name = request.message.interface_name()] {
    return vornhelm::client::Client().start_packet_capture({name});
  };
  auto result = co_await tarnwick::utils::run_blocking(blocking(), std::move(start));
  // The same display text is logged and turned into the status, so the caller and the log show one
  // message.
  if (!result) {
    tarnwick::log::error(kTarget, "Error starting PCAP", {{"err", result.error().display()}});
    co_return std::unexpected(status_from_error_text(result.error().display()));
  }
  co_return Empty{};
}

// Mirrors start_pcap: the same ownership of the name and the same mapping of errors.
asio::awaitable<Response<Empty>> PalService::end_pcap(Request<tarnwick::StopPcapRequest> request) const {
  auto stop = [name = request.message.interface_name()] {
    return vornhelm::client::Client().stop_packet_capture({name});
  };
  auto result = co_await tarnwick::utils::run_blocking(blocking(), std::move(stop));
  if (!result) {
    tarnwick::log::error(kTarget, "Error stopping PCAP", {{"err", result.error().display()}});
    co_return std::unexpected(status_from_error_text(result.error().display()));
  }
  co_return Empty{};
}

asio::awaitable<Response<tarnwick::PcapLogsResponse>> PalService::get_pcap_between(
    Request<tarnwick::GetPcapLogsRequest> request) const {
  tarnwick::log::trace(kTarget, "Received Get Pcap Between request: " + request_debug_text(request));
  tarnwick::PcapLogsResponse reply;
  // With either bound missing, the reply is empty and successful, and no query is made.
  if (!request.message.has_start() || !request.message.has_end()) co_return reply;
  // The seconds go to the service as they are: the service refuses what its capture cannot hold
  // instead of a silently wrapped window.
  vornhelm::models::QueryPacketCapture query{request.message.interface_name(), request.message.start().tv_sec(),
                                             request.message.end().tv_sec()};
  // The query is moved into the work, which outlives this frame's suspension.
  auto ask = [query = std::move(query)] { return vornhelm::client::Client().query_packet_capture(query); };
  auto result = co_await tarnwick::utils::run_blocking(blocking(), std::move(ask));
  if (!result) {
    tarnwick::log::error(kTarget, "Error querying PCAP", {{"error", result.error().display()}});
    // Unlike start and stop, every failed query is answered as UNAVAILABLE, not mapped from its
    // text.
    co_return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, result.error().display()));
  }
  // The successful result is itself optional. When it is empty the reply's result stays unset;
  // otherwise the bytes are copied into the string unchanged.
  if (*result) reply.set_result(std::string((*result)->begin(), (*result)->end()));
  co_return reply;
}

namespace {

// Expects text that is already lowercased; any other name gives nothing, and the caller refuses
// it.
std::optional<vantrel::VantrelProtocol> trace_protocol(const std::string& lowered) {
  if (lowered == "icmp") return vantrel::VantrelProtocol::Icmp;
  if (lowered == "tcp") return vantrel::VantrelProtocol::Tcp;
  if (lowered == "udp") return vantrel::VantrelProtocol::Udp;
  return std::nullopt;
}

// Seconds and nanoseconds are copied unchanged; a missing duration stays missing.
std::optional<utils::TraceDuration> trace_duration(const std::optional<vantrel::Duration>& d) {
  if (!d) return std::nullopt;
  return utils::TraceDuration{d->secs, d->nanos};
}

// Keeps the order of both the paths and the nodes within each path.
std::vector<utils::TracePath> trace_paths(const std::vector<vantrel::Path>& paths) {
  std::vector<utils::TracePath> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    utils::TracePath p;
    for (const auto& node : path.nodes) {
      utils::TraceNode n;
      // The address is rendered to text and parsed again by asio; make_address without an error
      // code throws when it cannot parse.
      if (node.ip_address) n.ip_address = asio::ip::make_address(vantrel::ip_text(*node.ip_address));
      n.rtt = trace_duration(node.rtt);
      n.ttl = node.ttl;
      n.sport = node.sport;
      n.dport = node.dport;
      p.nodes.push_back(std::move(n));
    }
    p.rtt = trace_duration(path.rtt);
    p.is_destination_reachable = path.is_destination_reachable;
    out.push_back(std::move(p));
  }
  return out;
}

// The three checks of the request, then the ranges its fields must fit: a port or a TTL that does not
// fit is refused rather than cut to its low bits, which would trace something else than was asked.
std::expected<vornhelm::models::TakeVantrel, grpc::Status> trace_request(const tarnwick::PathObservation::Request& r,
                                                                         std::string interface) {
  // Every refusal in this function is INVALID_ARGUMENT with its own text.
  auto invalid = [](std::string text) { return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(text))); };
  auto target = vantrel::parse_ip(r.target_ip());
  if (!target) return invalid(fmt::format("Invalid target IP address {}: invalid IP address syntax", r.target_ip()));
  // Only ASCII letters are lowered, so "TCP" and "Tcp" both become "tcp". The error message also
  // shows this lowered text.
  std::string lowered = r.protocol();
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto protocol = trace_protocol(lowered);
  if (!protocol) return invalid("Unsupported protocol: " + lowered);
  // A sport of 70000 is refused here; the uint16 cast below would otherwise turn it into 4464.
  if (r.has_sport() && r.sport() > 65535) return invalid(fmt::format("Invalid sport: {} (at most 65535)", r.sport()));
  if (r.has_dport() && r.dport() > 65535) return invalid(fmt::format("Invalid dport: {} (at most 65535)", r.dport()));
  // A max_ttl of 300 is refused; the uint8 cast would otherwise give 44.
  if (r.max_ttl() > 255) return invalid(fmt::format("Invalid max_ttl: {} (at most 255)", r.max_ttl()));
  vornhelm::models::TakeVantrel request;
  request.target_ip = *target;
  request.protocol = *protocol;
  // A port the request does not carry stays unset in the trace request.
  if (r.has_sport()) request.sport = static_cast<std::uint16_t>(r.sport());
  if (r.has_dport()) request.dport = static_cast<std::uint16_t>(r.dport());
  request.config.nqueries = r.nqueries();
  request.config.max_ttl = static_cast<std::uint8_t>(r.max_ttl());
  // The timeout is whole seconds, and its nanoseconds are always 0.
  request.config.timeout = vantrel::Duration{r.timeout(), 0};
  // The strategy is fixed, whatever the request asks for.
  request.config.strategy = vantrel::VantrelStrategy::Injection;
  request.config.interface = std::move(interface);
  return request;
}

}  // namespace

// Finds the connected interface on the blocking pool, builds and checks the trace request for it,
// runs the whole trace through the privileged service, then converts its paths to the reply.
asio::awaitable<Response<tarnwick::PathObservation::Response>> PalService::path_observation(
    Request<tarnwick::PathObservation::Request> request) const {
  const auto platform = pal::platform();
  auto connected = co_await tarnwick::utils::run_blocking(blocking(), [&] {
    return network_interface::get_connected_network_interface(*platform->interfaces, platform->settings.mac_address_override);
  });
  // Both a failed interface lookup and one that finds no connected interface end here.
  if (!connected || !*connected)
    co_return std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "No connected network interface"));
  // The trace is bound to the name of the connected interface; it is not taken from the request.
  auto trace = trace_request(request.message, (*connected)->name);
  if (!trace) co_return std::unexpected(std::move(trace.error()));
  // Mutable so that the trace can be moved into take_vantrel and not copied.
  auto ask = [trace = std::move(*trace)]() mutable { return vornhelm::client::Client().take_vantrel(std::move(trace)); };
  auto result = co_await tarnwick::utils::run_blocking(blocking(), std::move(ask));
  if (!result) co_return std::unexpected(status_from_error_text(result.error().display()));
  tarnwick::PathObservation::Response reply;
  // Converts in two steps: from the service's model to the trace types, then from those to the RPC
  // paths.
  for (auto& path : utils::vantrel_paths_to_rpc(trace_paths(result->paths))) *reply.add_paths() = std::move(path);
  reply.set_is_destination_reachable(result->is_destination_reachable);
  // Seconds plus nanoseconds over 1e9 are summed in double, then narrowed to float; 2 s and
  // 500000000 ns give 2.5.
  reply.set_total_time(static_cast<float>(static_cast<double>(result->total_time.secs) +
                                          static_cast<double>(result->total_time.nanos) / 1e9));
  co_return reply;
}

}  // namespace pal::rpc::service
