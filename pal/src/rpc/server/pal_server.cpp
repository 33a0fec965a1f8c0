/*
 * Builds the dispatch table for the Pal service. It maps each method name to the PalService member
 * bound to it through bind_operation, and every entry shares the one service pointer `s`.
 */
#include "pal/src/rpc/server/pal_server.hpp"

namespace pal::rpc::server {

// Adds 27 entries, one per PalService operation; the table is returned by value to the server that
// serves it.
tarnwick_rpc::server::ServiceTable pal_service_table(std::shared_ptr<const service::PalService> s) {
  using service::PalService;
  // Created under pal_service_name, so each name below is resolved within that service.
  tarnwick_rpc::server::ServiceTable table(pal_service_name);
  // Each key is the method path exactly as written. Renaming a key changes the path callers must
  // use, even when the bound member stays the same.
  table.add("Curl", tarnwick_rpc::server::bind_operation(s, &PalService::curl));
  table.add("ApScan", tarnwick_rpc::server::bind_operation(s, &PalService::ap_scan));
  table.add("Iperf3", tarnwick_rpc::server::bind_operation(s, &PalService::iperf3));
  table.add("TcpPing", tarnwick_rpc::server::bind_operation(s, &PalService::tcp_ping));
  table.add("Request", tarnwick_rpc::server::bind_operation(s, &PalService::request));
  // endPcap, startPcap and getPcapBetween start in lowercase, unlike the other keys; they are kept
  // as they stand.
  table.add("endPcap", tarnwick_rpc::server::bind_operation(s, &PalService::end_pcap));
  table.add("IcmpPing", tarnwick_rpc::server::bind_operation(s, &PalService::icmp_ping));
  table.add("startPcap", tarnwick_rpc::server::bind_operation(s, &PalService::start_pcap));
  table.add("ResolveDns", tarnwick_rpc::server::bind_operation(s, &PalService::resolve_dns));
  table.add("ReverseDns", tarnwick_rpc::server::bind_operation(s, &PalService::reverse_dns));
  table.add("DnsTxtLookup", tarnwick_rpc::server::bind_operation(s, &PalService::dns_txt_lookup));
  table.add("EnableApScan", tarnwick_rpc::server::bind_operation(s, &PalService::enable_ap_scan));
  table.add("DisableApScan", tarnwick_rpc::server::bind_operation(s, &PalService::disable_ap_scan));
  // Per the roaming header, the first call here is what starts roam tracking for the process.
  table.add("GetRoamEvents", tarnwick_rpc::server::bind_operation(s, &PalService::get_roam_events));
  table.add("IcmpTraceroute", tarnwick_rpc::server::bind_operation(s, &PalService::icmp_traceroute));
  table.add("SslGetCertInfo", tarnwick_rpc::server::bind_operation(s, &PalService::ssl_get_cert_info));
  table.add("GetWifiContext", tarnwick_rpc::server::bind_operation(s, &PalService::get_wifi_context));
  table.add("getPcapBetween", tarnwick_rpc::server::bind_operation(s, &PalService::get_pcap_between));
  table.add("PathObservation", tarnwick_rpc::server::bind_operation(s, &PalService::path_observation));
  table.add("GetDHCPLeaseInfo", tarnwick_rpc::server::bind_operation(s, &PalService::get_dhcp_lease_info));
  table.add("GetSystemActivity", tarnwick_rpc::server::bind_operation(s, &PalService::get_system_activity));
  table.add("GetNetworkContext", tarnwick_rpc::server::bind_operation(s, &PalService::get_network_context));
  table.add("PreserveRoamEvents", tarnwick_rpc::server::bind_operation(s, &PalService::preserve_roam_events));
  table.add("GetEthernetContext", tarnwick_rpc::server::bind_operation(s, &PalService::get_ethernet_context));
  table.add("GetNetworkInterface", tarnwick_rpc::server::bind_operation(s, &PalService::get_network_interface));
  table.add("CheckWifiAssociation", tarnwick_rpc::server::bind_operation(s, &PalService::check_wifi_association));
  table.add("GetSystemInformation", tarnwick_rpc::server::bind_operation(s, &PalService::get_system_information));
  // Each entry is added once; the order of additions has no bearing on how a path is found by
  // name.
  return table;
}

}  // namespace pal::rpc::server
