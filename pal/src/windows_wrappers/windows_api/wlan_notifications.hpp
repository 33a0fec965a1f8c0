// WLAN notifications as the platform layer publishes them: each one the WLAN facility delivers is
// parsed into a plain `WlanNotification` value (no reference to the delivered memory) and sent on
// the WLAN client's broadcast, to whoever listens at that moment.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pal/src/windows_wrappers/types/wlan_connection_notification.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_api.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_records.hpp"

namespace pal::wlan {

using windows_wrappers::AcmNotificationDataWrapper;
using windows_wrappers::WlanMsmNotificationData;
using windows_wrappers::WlanNotificationData;

enum class WlanNotificationSource : std::uint8_t { Unknown, Onex, Acm, Msm, Security, Ihv, Hnwk, All };
// "UNKNOWN", "ONEX", "ACM", ...: the debug names.
std::string_view debug_name(WlanNotificationSource source);
// "UNKNOWN", "802.1X module", "Auto Configuration Module", ...
std::string_view display_text(WlanNotificationSource source);

enum class OnexNotification { ResultUpdate, AuthRestarted, EventInvalid };
enum class HnwkNotification { StateChange, PeerStateChange, RadioStateChange };

struct WlanMsmNotificationDataWrapper {
  std::optional<WlanMsmNotificationData> field;
};
// "<ssid> @ <bssid>\nprofile: <name>\nreason: <code>", or "WlanMsmNotificationComparison" without data.
std::string display_text(const WlanMsmNotificationDataWrapper& data);

struct MsmNotification {
  // In declaration order; `Disassociating` (code 9) stands last.
  enum class Kind {
    Associating,
    Associated,
    Authenticating,
    Connected,
    RoamingStart,
    RoamingEnd,
    RadioStateChange,
    SignalQualityChange,
    Disconnected,
    PeerJoin,
    PeerLeave,
    AdapterRemoval,
    AdapterOperationModeChange,
    LinkDegraded,
    LinkImproved,
    Disassociating,
  };
  Kind kind = Kind::Associating;
  // Associating, Associated, Authenticating, RoamingStart, RoamingEnd, Disconnected.
  std::optional<WlanMsmNotificationDataWrapper> data;
  // SignalQualityChange.
  std::uint32_t signal_quality = 0;
};
std::string_view name(MsmNotification::Kind kind);

struct AcmNotification {
  // In declaration order: the kind at position n (from 1) is ACM code n.
  enum class Kind {
    AutoconfEnabled = 1,
    AutoconfDisabled,
    BackgroundScanEnabled,
    BackgroundScanDisabled,
    BSSTypeChange,
    PowerSettingChange,
    ScanComplete,
    ScanFail,
    ConnectionStart,
    ConnectionComplete,
    ConnectionAttemptFail,
    FilterListChange,
    InterfaceArrival,
    InterfaceRemoval,
    ProfileChange,
    ProfileNameChange,
    ProfilesExhausted,
    NetworkNotAvailable,
    NetworkAvailable,
    Disconnecting,
    Disconnected,
    AdhocNetworkStateChange,
    ProfileUnblocked,
    ScreenPowerChange,
    ProfileBlocked,
    ScanListRefresh,
    OperationalStateChange,
  };
  Kind kind = Kind::AutoconfEnabled;
  // ConnectionStart, ConnectionComplete, Disconnected.
  std::optional<AcmNotificationDataWrapper> data;
  // ScanFail: the reason text.
  std::string scan_fail_reason;
};
std::string_view name(AcmNotification::Kind kind);

struct OtherNotification {
  WlanNotificationSource source = WlanNotificationSource::Unknown;
  std::uint32_t code = 0;
};

struct WlanNotification {
  std::variant<OnexNotification, AcmNotification, MsmNotification, HnwkNotification, OtherNotification> value;

  // Whether this is the ACM or MSM notification of that kind.
  bool is(AcmNotification::Kind kind) const;
  bool is(MsmNotification::Kind kind) const;
  const AcmNotification* acm() const { return std::get_if<AcmNotification>(&value); }
  const MsmNotification* msm() const { return std::get_if<MsmNotification>(&value); }
};

// "MSM::Roam start:\n<data>", "ACM::ConnectionStart:\n<data>", ..., else the one-line debug form.
std::string display_text(const WlanNotification& notification);
// Msm(SignalQualityChange(80)), Acm(ScanComplete), Other(SECURITY, 3), ...
std::string debug_text(const WlanNotification& notification);
// The same over several lines, each payload and member on a line of its own, four blanks deeper
// per level, member lines ending in a comma.
std::string pretty_debug_text(const WlanNotification& notification);

struct WlanNotificationParseError {
  enum class Kind {
    InvalidSource,         // `raw` is the source value
    InvalidCode,           // `source` and `raw` (the code)
    ReasonCodeConversion,  // `raw` is the reason code
    ShortData,             // `source`, `raw` (the code), `size` delivered and `needed`
  };
  Kind kind = Kind::InvalidSource;
  WlanNotificationSource source = WlanNotificationSource::Unknown;
  std::uint32_t raw = 0;
  std::size_t size = 0;
  std::size_t needed = 0;
};

// The notification a delivered record stands for. Data blocks are read only for the kinds that
// carry a payload; a block shorter than its record is refused (ShortData), never read past. The
// reason text of ScanFail comes from the facility's reason-text call.
std::expected<WlanNotification, WlanNotificationParseError> parse_notification(const WlanNotificationData& record,
                                                                               windows_wrappers::WlanApi& api);

// The callback the WLAN client registers: parses, then sends on the client's `wlan_notifications`
// when anyone listens; trouble goes to the log only. Never waits.
void notification_callback(const WlanNotificationData& record);

}  // namespace pal::wlan
