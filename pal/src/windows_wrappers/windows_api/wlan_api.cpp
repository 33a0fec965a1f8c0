#include "pal/src/windows_wrappers/windows_api/wlan_api.hpp"

#include <fmt/format.h>

namespace pal::windows_wrappers {
namespace {

// open_handle reports the service as not active and yields the no-handle value 0. Every other call
// answers invalid handle because no handle can exist, and the buffer calls return no data.
class AbsentWlanApi final : public WlanApi {
 public:
  Win32Error open_handle(std::uint32_t, WlanHandle& handle) override {
    handle = 0;
    return kErrorServiceNotActive;
  }
  Win32Error close_handle(WlanHandle) override { return kErrorInvalidHandle; }
  Win32Error register_notification(WlanHandle, std::uint32_t, bool, WlanNotificationCallback) override {
    return kErrorInvalidHandle;
  }
  Win32Error scan(WlanHandle, const WlanInterfaceId&, const std::optional<Dot11Ssid>&, std::span<const std::uint8_t>) override {
    return kErrorInvalidHandle;
  }
  WlanBuffer get_network_bss_list(WlanHandle, const WlanInterfaceId&, const std::optional<Dot11Ssid>&, std::uint32_t,
                                  bool) override {
    return {kErrorInvalidHandle, std::nullopt};
  }
  WlanBuffer get_available_network_list(WlanHandle, const WlanInterfaceId&, std::uint32_t) override {
    return {kErrorInvalidHandle, std::nullopt};
  }
  WlanBuffer query_interface(WlanHandle, const WlanInterfaceId&, std::uint32_t) override {
    return {kErrorInvalidHandle, std::nullopt};
  }
  Win32Error reason_code_to_string(std::uint32_t, std::span<char16_t>) override { return kErrorInvalidHandle; }
};

}  // namespace

std::string WlanInterfaceId::to_string() const {
  // The index fills the first GUID group as eight upper-case hex digits, and doubled braces are
  // literal braces in fmt. For example, index 3 and name wlan0 give
  // {00000003-0000-0000-0000-000000000000} (wlan0).
  return fmt::format("{{{:08X}-0000-0000-0000-000000000000}} ({})", index, name);
}

std::string WlanNotificationData::debug_text() const {
  // The data block appears only as its size and as 0x0 or [..], never as its bytes.
  return fmt::format(
      "WLAN_NOTIFICATION_DATA {{ NotificationSource: {}, NotificationCode: {}, InterfaceGuid: {}, dwDataSize: {}, "
      "pData: {} }}",
      notification_source, notification_code, interface_id.to_string(), data.size(), data.empty() ? "0x0" : "[..]");
}

// Each call makes a new instance; the instance holds no state.
std::shared_ptr<WlanApi> absent_wlan_api() { return std::make_shared<AbsentWlanApi>(); }

}  // namespace pal::windows_wrappers
