/*
 * Each typed call wraps its payload in a VornhelmRequest and passes it to send_request with the
 * client's settings and a reader for the expected reply type, returning that result unchanged.
 * store_secret keeps its request in a local so that wipe_secret runs on it after the exchange,
 * whether it succeeded or failed. The packet capture and Vantrel calls log the request's debug
 * text before sending, and get_preferences logs a trace line. The calls share only settings_ and
 * keep no state between them.
 */
#include "desktop/vornhelm/src/client/client.hpp"

#include "desktop/vornhelm/src/client/send_request.hpp"
#include "runtime/src/utils/log.hpp"

namespace vornhelm::client {

namespace {
// Log target for the trace and debug lines below.
constexpr std::string_view kTarget = "vornhelm::client::common";
}

using namespace vornhelm::models;

VornhelmResult<std::string> Client::store_secret(StoreSecret payload) const {
  // The value was handed over for this request alone: it goes wiped.
  VornhelmRequest request{std::move(payload)};
  auto stored = send_request<std::string>(settings_, request, read_text);
  wipe_secret(request);
  return stored;
}

// The reply is read with read_optional_text, so the result can be empty. Unlike store_secret, the
// request is built inline and never passed to wipe_secret.
VornhelmResult<std::optional<std::string>> Client::get_secret(GetSecret payload) const {
  return send_request<std::optional<std::string>>(settings_, VornhelmRequest{std::move(payload)}, read_optional_text);
}

VornhelmResult<std::string> Client::destroy_stronghold(DestroyStronghold payload) const {
  return send_request<std::string>(settings_, VornhelmRequest{std::move(payload)}, read_text);
}

VornhelmResult<std::optional<std::string>> Client::read_mdm_provisioning_token() const {
  return send_request<std::optional<std::string>>(settings_, VornhelmRequest{ReadMdmProvisioningToken{}},
                                                  read_optional_text);
}

VornhelmResult<std::string> Client::clear_mdm_provisioning_token() const {
  return send_request<std::string>(settings_, VornhelmRequest{ClearMdmProvisioningToken{}}, read_text);
}

VornhelmResult<Preferences> Client::get_preferences() const {
  tarnwick::log::trace(kTarget, "Getting preferences");
  return send_request<Preferences>(settings_, VornhelmRequest{GetPreferences{}}, read_preferences);
}

// The request is built before logging so that request_debug_text and send_request see the same
// object. read_nothing reads the reply, so a success carries no value.
VornhelmResult<Nothing> Client::start_packet_capture(StartPacketCapture payload) const {
  VornhelmRequest request{std::move(payload)};
  tarnwick::log::debug(kTarget, "Starting packet capture: " + request_debug_text(request));
  return send_request<Nothing>(settings_, request, read_nothing);
}

VornhelmResult<std::optional<Bytes>> Client::query_packet_capture(QueryPacketCapture payload) const {
  VornhelmRequest request{std::move(payload)};
  tarnwick::log::debug(kTarget, "Querying packet capture: " + request_debug_text(request));
  return send_request<std::optional<Bytes>>(settings_, request, read_optional_bytes);
}

VornhelmResult<Nothing> Client::stop_packet_capture(StopPacketCapture payload) const {
  VornhelmRequest request{std::move(payload)};
  tarnwick::log::debug(kTarget, "Stopping packet capture: " + request_debug_text(request));
  return send_request<Nothing>(settings_, request, read_nothing);
}

VornhelmResult<vantrel::Vantrel> Client::take_vantrel(TakeVantrel payload) const {
  VornhelmRequest request{std::move(payload)};
  tarnwick::log::debug(kTarget, "Taking Vantrel: " + request_debug_text(request));
  return send_request<vantrel::Vantrel>(settings_, request, read_vantrel_value);
}

}  // namespace vornhelm::client
