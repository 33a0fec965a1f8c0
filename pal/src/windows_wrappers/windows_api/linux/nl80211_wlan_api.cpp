#include "pal/src/windows_wrappers/windows_api/linux/nl80211_wlan_api.hpp"

namespace pal::windows_wrappers {

struct Nl80211WlanApi::Impl {
  std::shared_ptr<WlanApi> absent = absent_wlan_api();
};

Nl80211WlanApi::Nl80211WlanApi(const PlatformSettings&) : impl_(std::make_unique<Impl>()) {}
Nl80211WlanApi::~Nl80211WlanApi() = default;

Win32Error Nl80211WlanApi::open_handle(std::uint32_t v, WlanHandle& handle) { return impl_->absent->open_handle(v, handle); }
Win32Error Nl80211WlanApi::close_handle(WlanHandle handle) { return impl_->absent->close_handle(handle); }
Win32Error Nl80211WlanApi::register_notification(WlanHandle handle, std::uint32_t mask, bool ignore, WlanNotificationCallback cb) {
  return impl_->absent->register_notification(handle, mask, ignore, std::move(cb));
}
Win32Error Nl80211WlanApi::scan(WlanHandle handle, const WlanInterfaceId& id, const std::optional<Dot11Ssid>& ssid,
                                std::span<const std::uint8_t> ie) {
  return impl_->absent->scan(handle, id, ssid, ie);
}
WlanBuffer Nl80211WlanApi::get_network_bss_list(WlanHandle handle, const WlanInterfaceId& id, const std::optional<Dot11Ssid>& ssid,
                                                std::uint32_t type, bool security) {
  return impl_->absent->get_network_bss_list(handle, id, ssid, type, security);
}
WlanBuffer Nl80211WlanApi::get_available_network_list(WlanHandle handle, const WlanInterfaceId& id, std::uint32_t flags) {
  return impl_->absent->get_available_network_list(handle, id, flags);
}
WlanBuffer Nl80211WlanApi::query_interface(WlanHandle handle, const WlanInterfaceId& id, std::uint32_t opcode) {
  return impl_->absent->query_interface(handle, id, opcode);
}
Win32Error Nl80211WlanApi::reason_code_to_string(std::uint32_t code, std::span<char16_t> buffer) {
  return impl_->absent->reason_code_to_string(code, buffer);
}

}  // namespace pal::windows_wrappers
