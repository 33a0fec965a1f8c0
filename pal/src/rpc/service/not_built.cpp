// Methods whose platform work is not built yet. Each answers UNIMPLEMENTED after the server has
// read and decoded its request; a handler that lands replaces its entry here with its own file.
#include "pal/src/rpc/service/pal_service.hpp"

namespace pal::rpc::service {
namespace {

grpc::Status not_built(const char* method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(method) + " is not built yet");
}

}  // namespace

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
