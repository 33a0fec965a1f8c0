// Methods whose platform work is not built yet. Each answers UNIMPLEMENTED after the server has
// read and decoded its request; a handler that lands replaces its entry here with its own file.
#include "pal/src/rpc/service/pal_service.hpp"

namespace pal::rpc::service {
namespace {

grpc::Status not_built(const char* method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(method) + " is not built yet");
}

}  // namespace

asio::awaitable<Response<tarnwick::CurlResponse>> PalService::curl(Request<tarnwick::CurlRequest>) const {
  co_return std::unexpected(not_built("Curl"));
}

asio::awaitable<Response<tarnwick::HttpResponse>> PalService::request(Request<tarnwick::HttpRequest>) const {
  co_return std::unexpected(not_built("Request"));
}

asio::awaitable<Response<tarnwick::Iperf3::Response>> PalService::iperf3(Request<tarnwick::Iperf3::Request>) const {
  co_return std::unexpected(not_built("Iperf3"));
}

asio::awaitable<Response<tarnwick::TcpPing::Response>> PalService::tcp_ping(Request<tarnwick::TcpPing::Request>) const {
  co_return std::unexpected(not_built("TcpPing"));
}

asio::awaitable<Response<tarnwick::IcmpPing::Response>> PalService::icmp_ping(Request<tarnwick::IcmpPing::Request>) const {
  co_return std::unexpected(not_built("IcmpPing"));
}

asio::awaitable<Response<tarnwick::ResolveDnsResponse>> PalService::resolve_dns(Request<tarnwick::ResolveDnsRequest>) const {
  co_return std::unexpected(not_built("ResolveDns"));
}

asio::awaitable<Response<tarnwick::ReverseDnsResponse>> PalService::reverse_dns(Request<tarnwick::ReverseDnsRequest>) const {
  co_return std::unexpected(not_built("ReverseDns"));
}

asio::awaitable<Response<tarnwick::DnsTxtLookupResponse>> PalService::dns_txt_lookup(Request<tarnwick::DnsTxtLookupRequest>) const {
  co_return std::unexpected(not_built("DnsTxtLookup"));
}

asio::awaitable<Response<Empty>> PalService::enable_ap_scan(Request<Empty>) const {
  co_return std::unexpected(not_built("EnableApScan"));
}

asio::awaitable<Response<Empty>> PalService::disable_ap_scan(Request<Empty>) const {
  co_return std::unexpected(not_built("DisableApScan"));
}

asio::awaitable<Response<tarnwick::IcmpTracerouteResponse>> PalService::icmp_traceroute(Request<tarnwick::IcmpTracerouteRequest>) const {
  co_return std::unexpected(not_built("IcmpTraceroute"));
}

asio::awaitable<Response<tarnwick::SslGetCertInfoResponse>> PalService::ssl_get_cert_info(Request<tarnwick::SslGetCertInfoRequest>) const {
  co_return std::unexpected(not_built("SslGetCertInfo"));
}

asio::awaitable<Response<tarnwick::GetDhcpLeaseInfoResponse>> PalService::get_dhcp_lease_info(Request<tarnwick::GetDhcpLeaseInfoRequest>) const {
  co_return std::unexpected(not_built("GetDHCPLeaseInfo"));
}

asio::awaitable<Response<tarnwick::SystemActivity::Response>> PalService::get_system_activity(Request<Empty>) const {
  co_return std::unexpected(not_built("GetSystemActivity"));
}

asio::awaitable<Response<tarnwick::GetNetworkContextResponse>> PalService::get_network_context(Request<Empty>) const {
  co_return std::unexpected(not_built("GetNetworkContext"));
}

asio::awaitable<Response<tarnwick::GetEthernetContextResponse>> PalService::get_ethernet_context(Request<Empty>) const {
  co_return std::unexpected(not_built("GetEthernetContext"));
}

asio::awaitable<Response<tarnwick::GetNetworkInterfaceResponse>> PalService::get_network_interface(Request<Empty>) const {
  co_return std::unexpected(not_built("GetNetworkInterface"));
}

asio::awaitable<Response<tarnwick::SystemInformation::Response>> PalService::get_system_information(Request<Empty>) const {
  co_return std::unexpected(not_built("GetSystemInformation"));
}

asio::awaitable<Response<tarnwick::ApScan::Response>> PalService::ap_scan(Request<tarnwick::ApScan::Request>) const {
  co_return std::unexpected(not_built("ApScan"));
}

asio::awaitable<Response<tarnwick::RoamEvents::Response>> PalService::get_roam_events(Request<Empty>) const {
  co_return std::unexpected(not_built("GetRoamEvents"));
}

asio::awaitable<Response<Empty>> PalService::preserve_roam_events(Request<tarnwick::PreserveRequest>) const {
  co_return std::unexpected(not_built("PreserveRoamEvents"));
}

asio::awaitable<Response<tarnwick::GetWifiContextResponse>> PalService::get_wifi_context(Request<Empty>) const {
  co_return std::unexpected(not_built("GetWifiContext"));
}

asio::awaitable<Response<tarnwick::AssociationResponse>> PalService::check_wifi_association(Request<tarnwick::AssociationRequest>) const {
  co_return std::unexpected(not_built("CheckWifiAssociation"));
}

}  // namespace pal::rpc::service
