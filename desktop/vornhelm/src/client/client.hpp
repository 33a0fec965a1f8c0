// The desktop's typed calls to the privileged service. Each call blocks its thread for one exchange
// (run on a thread of its own) and returns the operation's value or a VornhelmError; the caller never
// sees JSON, the envelope or the socket.
#pragma once

#include <optional>
#include <string>

#include "desktop/vornhelm/src/client/client_settings.hpp"
#include "desktop/vornhelm/src/models/request.hpp"
#include "desktop/vornhelm/src/models/response.hpp"

namespace vornhelm::client {

inline constexpr std::size_t kMaxRequestSize = 256000;
inline constexpr std::size_t kMaxResponseSize = 256000;

class Client {
 public:
  explicit Client(ClientSettings settings = default_client_settings()) : settings_(std::move(settings)) {}

  models::VornhelmResult<std::string> store_secret(models::StoreSecret payload) const;
  models::VornhelmResult<std::optional<std::string>> get_secret(models::GetSecret payload) const;
  models::VornhelmResult<std::string> destroy_stronghold(models::DestroyStronghold payload) const;
  models::VornhelmResult<std::optional<std::string>> read_mdm_provisioning_token() const;
  models::VornhelmResult<std::string> clear_mdm_provisioning_token() const;
  models::VornhelmResult<models::Preferences> get_preferences() const;
  models::VornhelmResult<models::Nothing> start_packet_capture(models::StartPacketCapture payload) const;
  models::VornhelmResult<std::optional<models::Bytes>> query_packet_capture(models::QueryPacketCapture payload) const;
  models::VornhelmResult<models::Nothing> stop_packet_capture(models::StopPacketCapture payload) const;
  models::VornhelmResult<vantrel::Vantrel> take_vantrel(models::TakeVantrel payload) const;

  const ClientSettings& settings() const { return settings_; }

 private:
  ClientSettings settings_;
};

}  // namespace vornhelm::client
