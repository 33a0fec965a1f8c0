// The WLAN facility: the calls through which the platform layer reaches the wireless service, in
// the shape its callers read (a client handle, numeric result codes, records as bytes in their
// fixed layouts, notifications with their source, code and data bytes, reason texts in UTF-16).
// The parsing and the rules above it are therefore the same whichever back end answers:
//
// - `Nl80211WlanApi`: the machine's wireless interfaces over generic netlink (nl80211);
// - `ScriptedWlanApi`: a scripted world from a JSON fixture (`TARNWICK_WLAN_FIXTURE`), for tests
//   and demos.
//
// Suspend and resume come from a separate small facility, `PowerApi`.
//
// Every call may come from any thread at the same time. Notification callbacks run on a thread of
// the back end's own and must not wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pal/src/windows_wrappers/types/wlan_connection_notification.hpp"

namespace pal::windows_wrappers {

// A client handle; 0 is no handle (the open failed).
using WlanHandle = std::uintptr_t;

// Result codes of the calls (Win32 error numbers).
using Win32Error = std::uint32_t;
inline constexpr Win32Error kErrorSuccess = 0;
inline constexpr Win32Error kErrorFileNotFound = 2;
inline constexpr Win32Error kErrorAccessDenied = 5;
inline constexpr Win32Error kErrorInvalidHandle = 6;
inline constexpr Win32Error kErrorNotEnoughMemory = 8;
inline constexpr Win32Error kErrorNotSupported = 50;
inline constexpr Win32Error kErrorInvalidParameter = 87;
inline constexpr Win32Error kErrorBusy = 170;
inline constexpr Win32Error kErrorInvalidState = 5023;
inline constexpr Win32Error kErrorServiceNotActive = 1062;
inline constexpr Win32Error kErrorNotFound = 1168;

// The interface a call is about: Windows names it by a GUID, which the interface row yields;
// here the row's index and name serve, and each back end finds the interface by them.
struct WlanInterfaceId {
  std::uint32_t index = 0;
  std::string name;

  // "{<index as 8 hex digits>-0000-0000-0000-000000000000} (<name>)", where the GUID would stand.
  std::string to_string() const;
  bool operator==(const WlanInterfaceId&) const = default;
};

// Interface query opcodes.
inline constexpr std::uint32_t kWlanIntfOpcodeCurrentConnection = 7;  // WlanConnectionAttributes
inline constexpr std::uint32_t kWlanIntfOpcodeChannelNumber = 8;      // one unsigned 32-bit number

// Notification sources (a mask in the registration).
inline constexpr std::uint32_t kWlanNotificationSourceNone = 0;
inline constexpr std::uint32_t kWlanNotificationSourceOnex = 0x4;
inline constexpr std::uint32_t kWlanNotificationSourceAcm = 0x8;
inline constexpr std::uint32_t kWlanNotificationSourceMsm = 0x10;
inline constexpr std::uint32_t kWlanNotificationSourceSecurity = 0x20;
inline constexpr std::uint32_t kWlanNotificationSourceIhv = 0x40;
inline constexpr std::uint32_t kWlanNotificationSourceHnwk = 0x80;
inline constexpr std::uint32_t kWlanNotificationSourceAll = 0xFFFF;

// ACM and MSM codes the back ends produce.
inline constexpr std::uint32_t kAcmScanComplete = 7;
inline constexpr std::uint32_t kAcmScanFail = 8;
inline constexpr std::uint32_t kAcmConnectionStart = 9;
inline constexpr std::uint32_t kAcmConnectionComplete = 10;
inline constexpr std::uint32_t kAcmDisconnected = 21;
inline constexpr std::uint32_t kAcmScanListRefresh = 26;
inline constexpr std::uint32_t kMsmAssociating = 1;
inline constexpr std::uint32_t kMsmAssociated = 2;
inline constexpr std::uint32_t kMsmAuthenticating = 3;
inline constexpr std::uint32_t kMsmConnected = 4;
inline constexpr std::uint32_t kMsmRoamingStart = 5;
inline constexpr std::uint32_t kMsmRoamingEnd = 6;
inline constexpr std::uint32_t kMsmSignalQualityChange = 8;
inline constexpr std::uint32_t kMsmDisassociating = 9;
inline constexpr std::uint32_t kMsmDisconnected = 10;

// One notification as the service delivers it: source, code, interface and the data block.
struct WlanNotificationData {
  std::uint32_t notification_source = 0;
  std::uint32_t notification_code = 0;
  WlanInterfaceId interface_id;
  std::vector<std::uint8_t> data;  // dwDataSize is its size; empty is a null pData

  // `WLAN_NOTIFICATION_DATA { NotificationSource: 2, NotificationCode: 7, InterfaceGuid: .., dwDataSize: 0, pData: 0x0 }`
  std::string debug_text() const;
};

using WlanNotificationCallback = std::function<void(const WlanNotificationData&)>;

// The reason-text buffer of `reason_code_to_string`: 1024 UTF-16 units.
inline constexpr std::size_t kReasonTextUnits = 1024;

// The result of a call that hands back a buffer: its code, and the buffer when the call gave one.
struct WlanBuffer {
  Win32Error code = kErrorSuccess;
  std::optional<std::vector<std::uint8_t>> data;
};

class WlanApi {
 public:
  virtual ~WlanApi() = default;

  // WlanOpenHandle: the code, and the handle (0 on failure). The negotiated version is not kept.
  virtual Win32Error open_handle(std::uint32_t client_version, WlanHandle& handle) = 0;
  // WlanCloseHandle: no notification is delivered for the handle once this returns.
  virtual Win32Error close_handle(WlanHandle handle) = 0;
  // WlanRegisterNotification: `callback` receives every notification whose source is in the mask
  // from then on, on a thread of the back end. One registration per handle; a new one replaces it.
  virtual Win32Error register_notification(WlanHandle handle, std::uint32_t source_mask, bool ignore_duplicate,
                                           WlanNotificationCallback callback) = 0;
  // WlanScan: starts a scan, directed at `ssid` when given; the end is announced by the ACM
  // notifications ScanListRefresh/ScanComplete, or ScanFail.
  virtual Win32Error scan(WlanHandle handle, const WlanInterfaceId& interface_id, const std::optional<Dot11Ssid>& ssid,
                          std::span<const std::uint8_t> ie_data) = 0;
  // WlanGetNetworkBssList: a BSS list (`encode_bss_list` layout) of what the last scan found, of
  // `ssid` only when given (then of the BSS type and security flag given).
  virtual WlanBuffer get_network_bss_list(WlanHandle handle, const WlanInterfaceId& interface_id,
                                          const std::optional<Dot11Ssid>& ssid, std::uint32_t bss_type,
                                          bool security_enabled) = 0;
  // WlanGetAvailableNetworkList: an available-network list (`encode_available_network_list`).
  virtual WlanBuffer get_available_network_list(WlanHandle handle, const WlanInterfaceId& interface_id,
                                                std::uint32_t flags) = 0;
  // WlanQueryInterface: the opcode's value as bytes (a call may succeed without data).
  virtual WlanBuffer query_interface(WlanHandle handle, const WlanInterfaceId& interface_id, std::uint32_t opcode) = 0;
  // WlanReasonCodeToString: writes the text, NUL-terminated when it fits, into `buffer`.
  virtual Win32Error reason_code_to_string(std::uint32_t reason_code, std::span<char16_t> buffer) = 0;
};

// A facility for a machine without a WLAN service: every call fails with ERROR_SERVICE_NOT_ACTIVE.
std::shared_ptr<WlanApi> absent_wlan_api();

// Power broadcast event types.
inline constexpr std::uint32_t kPbtApmSuspend = 4;
inline constexpr std::uint32_t kPbtApmResumeAutomatic = 18;

// Called with the event type on a thread of the facility; returns 0.
using PowerEventCallback = std::function<std::uint32_t(std::uint32_t event_type)>;

class PowerApi {
 public:
  virtual ~PowerApi() = default;
  // RegisterSuspendResumeNotification: 0, or the error code the registration failed with. The
  // registration lasts as long as the facility.
  virtual Win32Error register_suspend_resume_notification(PowerEventCallback callback) = 0;
};

}  // namespace pal::windows_wrappers
