// The platform layer's gRPC service, `Pal`: one asynchronous operation per method.
//
// The local RPC server decodes each call, wraps the message with the call's metadata into a
// `Request` and awaits the method's operation on the one shared `PalService`. The operation yields
// either the reply message or a gRPC status, which the server encodes. Handlers never set reply
// metadata.
//
// How handlers run:
// - Every operation is a coroutine on the server's executor. Blocking platform work (a libiperf
//   run, a system resolver call, a file read) never runs there: it goes to `blocking()`, a pool that
//   a stuck call cannot starve.
// - The server binds a cancellation slot to each call and emits `terminal` when the call's
//   deadline passes or the client goes away. Asio operations awaited by a handler are cancelled
//   with it; blocking work looks at the coroutine's cancellation state (or a stop flag it was
//   handed) and stops, releasing what it holds (sockets, an output capture).
// - The service holds no per-call state and is called from several threads at once; state that
//   handlers share lives in the process-wide cells of the platform layer.
//
// Each handler lives in the source file of its family (`dns.cpp`, `ping.cpp`, `wifi.cpp`, ...) in
// this folder.
#pragma once

#include "rpc/src/messages.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pal::rpc::service {

// The target of the handlers' log events.
inline constexpr std::string_view kTarget = "pal::rpc::service";

// The call's metadata as the client sent it, in order. Keys are lower case, as gRPC gives them.
struct Metadata {
  std::vector<std::pair<std::string, std::string>> entries;
};

template <class M>
struct Request {
  Metadata metadata;
  M message;
};

// A reply message, or the status the call ends with.
template <class R>
using Response = std::expected<R, grpc::Status>;

// The request's debug form, as the handlers' TRACE lines show it:
// `Request { metadata: MetadataMap { headers: {"k": "v", ..} }, message: <message>, extensions: Extensions }`.
// The `authorization` value (the bearer token) and any other credential header are masked.
std::string request_debug_text(const Metadata& metadata, const google::protobuf::Message& message);
template <class M>
std::string request_debug_text(const Request<M>& request) {
  return request_debug_text(request.metadata, request.message);
}

// The status a handler ends with when an operation fails with an error value: code 2 (Unknown),
// the error's display text as the message.
grpc::Status status_from_error_text(std::string display_text);

using Empty = google::protobuf::Empty;

class PalService {
 public:
  explicit PalService(asio::any_io_executor blocking) : blocking_(std::move(blocking)) {}

  // The pool for blocking platform work.
  const asio::any_io_executor& blocking() const { return blocking_; }

  // Probes (subsystem 12).
  asio::awaitable<Response<tarnwick::CurlResponse>> curl(Request<tarnwick::CurlRequest> request) const;
  asio::awaitable<Response<tarnwick::HttpResponse>> request(Request<tarnwick::HttpRequest> request) const;
  asio::awaitable<Response<tarnwick::Iperf3::Response>> iperf3(Request<tarnwick::Iperf3::Request> request) const;
  asio::awaitable<Response<tarnwick::TcpPing::Response>> tcp_ping(Request<tarnwick::TcpPing::Request> request) const;
  asio::awaitable<Response<tarnwick::IcmpPing::Response>> icmp_ping(Request<tarnwick::IcmpPing::Request> request) const;
  asio::awaitable<Response<tarnwick::ResolveDnsResponse>> resolve_dns(Request<tarnwick::ResolveDnsRequest> request) const;
  asio::awaitable<Response<tarnwick::ReverseDnsResponse>> reverse_dns(Request<tarnwick::ReverseDnsRequest> request) const;
  asio::awaitable<Response<tarnwick::DnsTxtLookupResponse>> dns_txt_lookup(Request<tarnwick::DnsTxtLookupRequest> request) const;

  // Handlers that need no measurement.
  asio::awaitable<Response<Empty>> enable_ap_scan(Request<Empty> request) const;
  asio::awaitable<Response<Empty>> disable_ap_scan(Request<Empty> request) const;
  asio::awaitable<Response<tarnwick::IcmpTracerouteResponse>> icmp_traceroute(Request<tarnwick::IcmpTracerouteRequest> request) const;
  asio::awaitable<Response<tarnwick::SslGetCertInfoResponse>> ssl_get_cert_info(Request<tarnwick::SslGetCertInfoRequest> request) const;

  // Capture and path observation, through the privileged service.
  asio::awaitable<Response<Empty>> start_pcap(Request<tarnwick::StartPcapRequest> request) const;
  asio::awaitable<Response<Empty>> end_pcap(Request<tarnwick::StopPcapRequest> request) const;
  asio::awaitable<Response<tarnwick::PcapLogsResponse>> get_pcap_between(Request<tarnwick::GetPcapLogsRequest> request) const;
  asio::awaitable<Response<tarnwick::PathObservation::Response>> path_observation(Request<tarnwick::PathObservation::Request> request) const;

  // Network context and device information.
  asio::awaitable<Response<tarnwick::GetDhcpLeaseInfoResponse>> get_dhcp_lease_info(Request<tarnwick::GetDhcpLeaseInfoRequest> request) const;
  asio::awaitable<Response<tarnwick::SystemActivity::Response>> get_system_activity(Request<Empty> request) const;
  asio::awaitable<Response<tarnwick::GetNetworkContextResponse>> get_network_context(Request<Empty> request) const;
  asio::awaitable<Response<tarnwick::GetEthernetContextResponse>> get_ethernet_context(Request<Empty> request) const;
  asio::awaitable<Response<tarnwick::GetNetworkInterfaceResponse>> get_network_interface(Request<Empty> request) const;
  asio::awaitable<Response<tarnwick::SystemInformation::Response>> get_system_information(Request<Empty> request) const;

  // Wi-Fi, scans and roaming.
  asio::awaitable<Response<tarnwick::ApScan::Response>> ap_scan(Request<tarnwick::ApScan::Request> request) const;
  asio::awaitable<Response<tarnwick::RoamEvents::Response>> get_roam_events(Request<Empty> request) const;
  asio::awaitable<Response<Empty>> preserve_roam_events(Request<tarnwick::PreserveRequest> request) const;
  asio::awaitable<Response<tarnwick::GetWifiContextResponse>> get_wifi_context(Request<Empty> request) const;
  asio::awaitable<Response<tarnwick::AssociationResponse>> check_wifi_association(Request<tarnwick::AssociationRequest> request) const;

 private:
  asio::any_io_executor blocking_;
};

}  // namespace pal::rpc::service
