/*
 * Holds the fixed command table and the lookups over it. The table is a function-local static
 * built on first use, with one row per PalCommand in enum order, so that pal_command_info can
 * index it by the enum's value. Each row pairs the name a script passes with the Pal method called
 * and with the request and reply message prototypes. pal_method_path builds the gRPC method path
 * from a row's method. pal_command_from_name maps a script's name back to its command by exact
 * comparison, or fails with a script interpreter error that quotes the name cut short.
 */
#include "runtime/src/procedure/javascript/qev/functions/pal/pal_command.hpp"

#include <google/protobuf/empty.pb.h>

#include "rpc/src/messages.hpp"
#include "runtime/src/utils/text_cut.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

namespace {
using google::protobuf::Empty;
}  // namespace

const std::array<PalCommandInfo, pal_command_count>& pal_commands() {
  using C = PalCommand;
  // Rows must stay in enum order, because pal_command_info indexes by value: a row out of place
  // would give a command another's method and prototypes. A new enumerator needs both a row here
  // and a matching pal_command_count.
  static const std::array<PalCommandInfo, pal_command_count> table{{
      {C::Curl, "Curl", "Curl", tarnwick::CurlRequest::default_instance(),
       tarnwick::CurlResponse::default_instance()},
      {C::TcpPing, "TcpPing", "TcpPing", tarnwick::TcpPing_Request::default_instance(),
       tarnwick::TcpPing_Response::default_instance()},
      {C::Request, "Request", "Request", tarnwick::HttpRequest::default_instance(),
       tarnwick::HttpResponse::default_instance()},
      {C::ResolveDns, "ResolveDns", "ResolveDns", tarnwick::ResolveDnsRequest::default_instance(),
       tarnwick::ResolveDnsResponse::default_instance()},
      {C::ReverseDns, "ReverseDns", "ReverseDns", tarnwick::ReverseDnsRequest::default_instance(),
       tarnwick::ReverseDnsResponse::default_instance()},
      {C::ApScan, "ApScan", "ApScan", tarnwick::ApScan_Request::default_instance(),
       tarnwick::ApScan_Response::default_instance()},
      {C::IcmpTraceroute, "IcmpTraceroute", "IcmpTraceroute",
       tarnwick::IcmpTracerouteRequest::default_instance(),
       tarnwick::IcmpTracerouteResponse::default_instance()},
      {C::IcmpPing, "IcmpPing", "IcmpPing", tarnwick::IcmpPing_Request::default_instance(),
       tarnwick::IcmpPing_Response::default_instance()},
      {C::GetDHCPLeaseInfo, "GetDHCPLeaseInfo", "GetDHCPLeaseInfo",
       tarnwick::GetDhcpLeaseInfoRequest::default_instance(),
       tarnwick::GetDhcpLeaseInfoResponse::default_instance()},
      {C::CheckWifiAssociation, "CheckWifiAssociation", "CheckWifiAssociation",
       tarnwick::AssociationRequest::default_instance(),
       tarnwick::AssociationResponse::default_instance()},
      {C::SslGetCertInfo, "SslGetCertInfo", "SslGetCertInfo",
       tarnwick::SslGetCertInfoRequest::default_instance(),
       tarnwick::SslGetCertInfoResponse::default_instance()},
      {C::GetRoamEvents, "GetRoamEvents", "GetRoamEvents", Empty::default_instance(),
       tarnwick::RoamEvents_Response::default_instance()},
      {C::PreserveRoamEvents, "PreserveRoamEvents", "PreserveRoamEvents",
       tarnwick::PreserveRequest::default_instance(), Empty::default_instance()},
      {C::GetPcap, "GetPcap", "getPcapBetween", tarnwick::GetPcapLogsRequest::default_instance(),
       tarnwick::PcapLogsResponse::default_instance()},
      {C::GetWifiContext, "GetWifiContext", "GetWifiContext", Empty::default_instance(),
       tarnwick::GetWifiContextResponse::default_instance()},
      {C::GetNetworkContext, "GetNetworkContext", "GetNetworkContext", Empty::default_instance(),
       tarnwick::GetNetworkContextResponse::default_instance()},
      {C::GetSystemActivity, "GetSystemActivity", "GetSystemActivity", Empty::default_instance(),
       tarnwick::SystemActivity_Response::default_instance()},
      {C::GetSystemInformation, "GetSystemInformation", "GetSystemInformation",
       Empty::default_instance(), tarnwick::SystemInformation_Response::default_instance()},
      {C::PathObservation, "PathObservation", "PathObservation",
       tarnwick::PathObservation_Request::default_instance(),
       tarnwick::PathObservation_Response::default_instance()},
      {C::GetNetworkInterface, "GetNetworkInterface", "GetNetworkInterface",
       Empty::default_instance(), tarnwick::GetNetworkInterfaceResponse::default_instance()},
      {C::Iperf3, "Iperf3", "Iperf3", tarnwick::Iperf3_Request::default_instance(),
       tarnwick::Iperf3_Response::default_instance()},
  }};
  // The static is built on the first call; every later call returns the same array.
  return table;
}

const PalCommandInfo& pal_command_info(PalCommand command) {
  // The enum value is the row index; for example GetPcap, the fourteenth enumerator, is row 13.
  return pal_commands()[static_cast<std::size_t>(command)];
}

std::string pal_method_path(PalCommand command) {
  // Uses the method, not the name: GetPcap gives "/tarnwick.Pal/getPcapBetween", while every other
  // row's method equals its name.
  return "/tarnwick.Pal/" + std::string(pal_command_info(command).method);
}

TarnwickResult<PalCommand> pal_command_from_name(std::string_view name) {
  // Only names are compared, byte for byte: "GetPcap" matches, while "getPcapBetween", "curl" or
  // "Curl " match nothing. Names are distinct, so at most one row matches.
  for (const auto& entry : pal_commands()) {
    if (entry.name == name) return entry.command;
  }
  // The name is cut to kWordBytesEchoed before being echoed, so a long script string cannot make
  // the message as long.
  return std::unexpected(TarnwickError::specific_script_interpreter_error(
      "PAL command called that isn't handled by runtime: " + utils::cut_text(name, utils::kWordBytesEchoed)));
}

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
