/*
 * Turns raw notification records from the WLAN facility into typed WlanNotification values and
 * forwards them to the client's notification channel. notification_callback runs on the back end's
 * thread. It takes the published WindowsApiClient and parses the record with parse_notification,
 * which dispatches by source to parse_msm, to parse_acm or to a direct mapping. It then logs a
 * warning for each kind of parse error, or sends the result to the channel's receivers and drops
 * it when there are none. The rest builds texts: debug_text and pretty_debug_text render the
 * DebugNode tree from notification_node, while display_text adds headings for MSM and ACM
 * notifications that carry data.
 */
#include "pal/src/windows_wrappers/windows_api/wlan_notifications.hpp"

#include <fmt/format.h>

#include <array>

#include "pal/src/windows_wrappers/windows_api/api_client.hpp"
#include "pal/src/windows_wrappers/windows_api/debug_tree.hpp"
#include "pal/src/windows_wrappers/windows_utils.hpp"
#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::wlan {
namespace {

// The log target for every message here; the trace check in notification_callback uses it too.
constexpr std::string_view kNotificationsTarget = "pal::windows_wrappers::windows_api::frameworks::wlan_notifications";

using windows_wrappers::DebugNode;

// Indexed by MSM code minus one: code 1 is Associating, 9 Disassociating, 10 Disconnected and 16
// LinkImproved. parse_msm refuses 0 and codes above 16 before indexing.
constexpr std::array<MsmNotification::Kind, 16> kMsmByCode = {
    MsmNotification::Kind::Associating,        MsmNotification::Kind::Associated,
    MsmNotification::Kind::Authenticating,     MsmNotification::Kind::Connected,
    MsmNotification::Kind::RoamingStart,       MsmNotification::Kind::RoamingEnd,
    MsmNotification::Kind::RadioStateChange,   MsmNotification::Kind::SignalQualityChange,
    MsmNotification::Kind::Disassociating,     MsmNotification::Kind::Disconnected,
    MsmNotification::Kind::PeerJoin,           MsmNotification::Kind::PeerLeave,
    MsmNotification::Kind::AdapterRemoval,     MsmNotification::Kind::AdapterOperationModeChange,
    MsmNotification::Kind::LinkDegraded,       MsmNotification::Kind::LinkImproved,
};

// These kinds must carry a full MSM data record; parse_msm refuses them when the block cannot be
// read as one.
bool msm_carries_data(MsmNotification::Kind kind) {
  using K = MsmNotification::Kind;
  return kind == K::Associating || kind == K::Associated || kind == K::Authenticating || kind == K::RoamingStart ||
         kind == K::RoamingEnd || kind == K::Disconnected;
}

// These ACM kinds must carry a full connection-notification record.
bool acm_carries_data(AcmNotification::Kind kind) {
  using K = AcmNotification::Kind;
  return kind == K::ConnectionStart || kind == K::ConnectionComplete || kind == K::Disconnected;
}

// needed is the byte count the record required; the callback's warning prints it as "size of
// needed bytes".
WlanNotificationParseError short_data(WlanNotificationSource source, std::uint32_t code, std::size_t size,
                                      std::size_t needed) {
  WlanNotificationParseError e;
  e.kind = WlanNotificationParseError::Kind::ShortData;
  e.source = source;
  e.raw = code;
  e.size = size;
  e.needed = needed;
  return e;
}

WlanNotificationParseError invalid_code(WlanNotificationSource source, std::uint32_t code) {
  WlanNotificationParseError e;
  e.kind = WlanNotificationParseError::Kind::InvalidCode;
  e.source = source;
  e.raw = code;
  return e;
}

// Reads a little-endian 32-bit number from the first four bytes, so {0x10, 0, 0, 0} gives 16.
// Callers check for at least four bytes before calling.
std::uint32_t first_word(const std::vector<std::uint8_t>& data) {
  return std::uint32_t{data[0]} | (std::uint32_t{data[1]} << 8) | (std::uint32_t{data[2]} << 16) |
         (std::uint32_t{data[3]} << 24);
}

std::expected<WlanNotification, WlanNotificationParseError> parse_msm(const WlanNotificationData& record) {
  const std::uint32_t code = record.notification_code;
  // Code 0 and codes above the table size, 16, are invalid; code 17, for example, gives
  // InvalidCode.
  if (code == 0 || code > kMsmByCode.size()) return std::unexpected(invalid_code(WlanNotificationSource::Msm, code));
  MsmNotification msm;
  msm.kind = kMsmByCode[code - 1];
  if (msm_carries_data(msm.kind)) {
    // A failed from_bytes is reported as ShortData, with the record's size against
    // WlanMsmNotificationData::kSize.
    auto data = WlanMsmNotificationData::from_bytes(record.data);
    if (!data) {
      return std::unexpected(
          short_data(WlanNotificationSource::Msm, code, record.data.size(), WlanMsmNotificationData::kSize));
    }
    msm.data = WlanMsmNotificationDataWrapper{*data};
  } else if (msm.kind == MsmNotification::Kind::SignalQualityChange) {
    if (record.data.size() < 4) return std::unexpected(short_data(WlanNotificationSource::Msm, code, record.data.size(), 4));
    msm.signal_quality = first_word(record.data);
  }
  return WlanNotification{msm};
}

std::expected<WlanNotification, WlanNotificationParseError> parse_acm(const WlanNotificationData& record,
                                                                      windows_wrappers::WlanApi& api) {
  const std::uint32_t code = record.notification_code;
  // ACM codes 1 to 27 are cast straight into the enum, so enum values equal the codes; name()
  // relies on this by indexing with the value minus one.
  if (code == 0 || code > 27) return std::unexpected(invalid_code(WlanNotificationSource::Acm, code));
  AcmNotification acm;
  acm.kind = static_cast<AcmNotification::Kind>(code);
  if (acm_carries_data(acm.kind)) {
    auto data = windows_wrappers::WlanConnectionNotificationData::from_bytes(record.data);
    if (!data) {
      return std::unexpected(short_data(WlanNotificationSource::Acm, code, record.data.size(),
                                        windows_wrappers::WlanConnectionNotificationData::kSize));
    }
    acm.data = AcmNotificationDataWrapper::from(std::move(*data));
  } else if (acm.kind == AcmNotification::Kind::ScanFail) {
    if (record.data.size() < 4) return std::unexpected(short_data(WlanNotificationSource::Acm, code, record.data.size(), 4));
    // The buffer starts zero-filled and the call's result is ignored, so a failed conversion
    // leaves zeros for scan_fail_reason_text to read. This calls back into the facility from the
    // notification thread.
    std::array<char16_t, windows_wrappers::kReasonTextUnits> buffer{};
    (void)api.reason_code_to_string(first_word(record.data), buffer);
    acm.scan_fail_reason = windows_wrappers::scan_fail_reason_text(buffer);
  }
  return WlanNotification{std::move(acm)};
}

DebugNode ssid_node(const windows_wrappers::Dot11Ssid& ssid) {
  // Clamping lists only the stored bytes even when the claimed length is larger; uSSIDLength still
  // shows the claimed value.
  const std::size_t length = std::min<std::size_t>(ssid.length, windows_wrappers::kDot11SsidMaxLength);
  std::vector<std::string> bytes;
  for (std::size_t i = 0; i < length; ++i) bytes.push_back(std::to_string(ssid.bytes[i]));
  return DebugNode::record("DOT11_SSID", {{"uSSIDLength", DebugNode::leaf(std::to_string(ssid.length))},
                                          {"ucSSID", DebugNode::leaf(tarnwick::debug::list(bytes))}});
}

DebugNode profile_node(const windows_wrappers::ProfileName& name) {
  // Converts the UTF-16 profile name with wide_to_string and quotes it through debug::str.
  return DebugNode::leaf(tarnwick::debug::str(windows_utils::wide_to_string(name)));
}

DebugNode debug_number(std::uint64_t v) { return DebugNode::leaf(std::to_string(v)); }
DebugNode debug_flag(bool v) { return DebugNode::leaf(v ? "1" : "0"); }

DebugNode msm_data_node(const WlanMsmNotificationDataWrapper& w) {
  // A wrapper without a record prints as field: None; a present record prints as Some(...).
  if (!w.field) return DebugNode::record("WlanMsmNotificationDataWrapper", {{"field", DebugNode::leaf("None")}});
  const auto& d = *w.field;
  DebugNode data = DebugNode::record(
      "WLAN_MSM_NOTIFICATION_DATA",
      {{"wlanConnectionMode", debug_number(d.connection_mode)},
       {"strProfileName", profile_node(d.profile_name)},
       {"dot11Ssid", ssid_node(d.dot11_ssid)},
       {"dot11BssType", debug_number(d.dot11_bss_type)},
       {"dot11MacAddr", DebugNode::leaf(d.dot11_mac_addr.to_string())},
       {"bSecurityEnabled", debug_flag(d.security_enabled)},
       {"bFirstPeer", debug_flag(d.first_peer)},
       {"bLastPeer", debug_flag(d.last_peer)},
       {"wlanReasonCode", debug_number(d.wlan_reason_code)}});
  return DebugNode::record("WlanMsmNotificationDataWrapper", {{"field", DebugNode::tuple("Some", {data})}});
}

DebugNode acm_data_node(const AcmNotificationDataWrapper& w) {
  const auto& d = w.field;
  // strProfileXml always prints as [0] rather than its content.
  DebugNode data = DebugNode::record("WLAN_CONNECTION_NOTIFICATION_DATA",
                                     {{"wlanConnectionMode", debug_number(d.connection_mode)},
                                      {"strProfileName", profile_node(d.profile_name)},
                                      {"dot11Ssid", ssid_node(d.dot11_ssid)},
                                      {"dot11BssType", debug_number(d.dot11_bss_type)},
                                      {"bSecurityEnabled", debug_flag(d.security_enabled)},
                                      {"wlanReasonCode", debug_number(d.wlan_reason_code)},
                                      {"dwFlags", debug_number(d.flags)},
                                      {"strProfileXml", DebugNode::leaf("[0]")}});
  return DebugNode::record("AcmNotificationDataWrapper",
                           {{"field", data}, {"operation_success", DebugNode::leaf(w.operation_success ? "true" : "false")}});
}

// Dispatches on the variant. Each alternative becomes a tuple named by its source, holding the
// kind plus the data record, signal quality or scan-fail reason when it has one.
DebugNode notification_node(const WlanNotification& n) {
  struct Visitor {
    DebugNode operator()(const OnexNotification& o) const {
      constexpr std::array<const char*, 3> names = {"ResultUpdate", "AuthRestarted", "EventInvalid"};
      // Onex and Hnwk values index their name tables directly; parse_notification creates only
      // values 0 to 2.
      return DebugNode::tuple("Onex", {DebugNode::leaf(names[static_cast<std::size_t>(o)])});
    }
    DebugNode operator()(const HnwkNotification& h) const {
      constexpr std::array<const char*, 3> names = {"StateChange", "PeerStateChange", "RadioStateChange"};
      return DebugNode::tuple("Hnwk", {DebugNode::leaf(names[static_cast<std::size_t>(h)])});
    }
    DebugNode operator()(const OtherNotification& o) const {
      return DebugNode::tuple("Other", {DebugNode::leaf(std::string(debug_name(o.source))), debug_number(o.code)});
    }
    DebugNode operator()(const MsmNotification& m) const {
      const std::string kind(name(m.kind));
      // Precedence: the data record first, then SignalQualityChange's number, otherwise the bare
      // kind name.
      DebugNode inner = m.data ? DebugNode::tuple(kind, {msm_data_node(*m.data)})
                        : m.kind == MsmNotification::Kind::SignalQualityChange
                            ? DebugNode::tuple(kind, {debug_number(m.signal_quality)})
                            : DebugNode::leaf(kind);
      return DebugNode::tuple("Msm", {inner});
    }
    DebugNode operator()(const AcmNotification& a) const {
      const std::string kind(name(a.kind));
      // Same precedence for ACM, with ScanFail's reason text quoted in place of a number.
      DebugNode inner = a.data ? DebugNode::tuple(kind, {acm_data_node(*a.data)})
                        : a.kind == AcmNotification::Kind::ScanFail
                            ? DebugNode::tuple(kind, {DebugNode::leaf(tarnwick::debug::str(a.scan_fail_reason))})
                            : DebugNode::leaf(kind);
      return DebugNode::tuple("Acm", {inner});
    }
  };
  return std::visit(Visitor{}, n.value);
}

std::string source_text_of(const WlanNotificationParseError& e) { return std::string(display_text(e.source)); }

}  // namespace

std::string_view debug_name(WlanNotificationSource source) {
  // Indexed by the source enum's value, in the order Unknown, Onex, Acm, Msm, Security, Ihv, Hnwk,
  // All.
  constexpr std::array<std::string_view, 8> names = {"UNKNOWN", "ONEX", "ACM", "MSM", "SECURITY", "IHV", "HNWK", "ALL"};
  return names[static_cast<std::size_t>(source)];
}

std::string_view display_text(WlanNotificationSource source) {
  constexpr std::array<std::string_view, 8> texts = {"UNKNOWN",
                                                     "802.1X module",
                                                     "Auto Configuration Module",
                                                     "Media Specific Module",
                                                     "Security Module",
                                                     "Independent Hardware Vendors",
                                                     "Wireless Hosted Network",
                                                     "ALL"};
  return texts[static_cast<std::size_t>(source)];
}

// Indexed by the Kind's own value, starting at 0.
std::string_view name(MsmNotification::Kind kind) {
  constexpr std::array<std::string_view, 16> names = {
      "Associating",     "Associated",     "Authenticating", "Connected",      "RoamingStart",
      "RoamingEnd",      "RadioStateChange", "SignalQualityChange", "Disconnected", "PeerJoin",
      "PeerLeave",       "AdapterRemoval", "AdapterOperationModeChange", "LinkDegraded", "LinkImproved",
      "Disassociating"};
  return names[static_cast<std::size_t>(kind)];
}

std::string_view name(AcmNotification::Kind kind) {
  constexpr std::array<std::string_view, 27> names = {
      "AutoconfEnabled",     "AutoconfDisabled",   "BackgroundScanEnabled", "BackgroundScanDisabled",
      "BSSTypeChange",       "PowerSettingChange", "ScanComplete",          "ScanFail",
      "ConnectionStart",     "ConnectionComplete", "ConnectionAttemptFail", "FilterListChange",
      "InterfaceArrival",    "InterfaceRemoval",   "ProfileChange",         "ProfileNameChange",
      "ProfilesExhausted",   "NetworkNotAvailable", "NetworkAvailable",     "Disconnecting",
      "Disconnected",        "AdhocNetworkStateChange", "ProfileUnblocked", "ScreenPowerChange",
      "ProfileBlocked",      "ScanListRefresh",    "OperationalStateChange"};
  // ACM kinds start at 1, so the index is the value minus one; for example, ScanFail (8) reads
  // entry 7.
  return names[static_cast<std::size_t>(kind) - 1];
}

// Without a record this prints a fixed label. With one, it prints SSID @ BSSID, then profile and
// reason on separate lines; an SSID or profile that fails to convert is replaced by a fixed
// message rather than failing the call.
std::string display_text(const WlanMsmNotificationDataWrapper& data) {
  if (!data.field) return "WlanMsmNotificationComparison";
  const auto& d = *data.field;
  const auto ssid = windows_wrappers::dot11_ssid_to_string(d.dot11_ssid);
  const auto profile = windows_utils::utf16_to_string(d.profile_name);
  return fmt::format("{} @ {}\nprofile: {}\nreason: {}", ssid ? *ssid : std::string("Failed to parse ssid"),
                     d.dot11_mac_addr.to_string(), profile ? *profile : std::string("Invalid UTF-16 profile name"),
                     d.wlan_reason_code);
}

// False for anything that is not ACM, since acm() then returns null.
bool WlanNotification::is(AcmNotification::Kind kind) const {
  const auto* a = acm();
  return a != nullptr && a->kind == kind;
}

bool WlanNotification::is(MsmNotification::Kind kind) const {
  const auto* m = msm();
  return m != nullptr && m->kind == kind;
}

std::string display_text(const WlanNotification& notification) {
  // Only MSM kinds with a data record get a heading here; other kinds, or a missing record, fall
  // through to the ACM check and then to debug_text.
  if (const auto* m = notification.msm(); m != nullptr && m->data) {
    using K = MsmNotification::Kind;
    std::string_view heading;
    switch (m->kind) {
      case K::Associating: heading = "MSM::Associating:\n"; break;
      case K::Associated: heading = "MSM::Associated:\n"; break;
      case K::Authenticating: heading = "MSM::Authenticating:\n"; break;
      case K::RoamingStart: heading = "MSM::Roam start:\n"; break;
      case K::RoamingEnd: heading = "MSM::Roam end:\n"; break;
      case K::Disconnected: heading = "MSM::Disconnected:\n"; break;
      default: break;
    }
    if (!heading.empty()) return std::string(heading) + display_text(*m->data);
  }
  if (const auto* a = notification.acm(); a != nullptr && a->data) {
    using K = AcmNotification::Kind;
    std::string_view heading;
    switch (a->kind) {
      case K::ConnectionStart: heading = "ACM::ConnectionStart:\n"; break;
      case K::ConnectionComplete: heading = "ACM::ConnectionComplete:\n"; break;
      case K::Disconnected: heading = "ACM::Disconnected:\n"; break;
      default: break;
    }
    if (!heading.empty()) return std::string(heading) + windows_wrappers::display_text(*a->data);
  }
  // Every notification without a heading, including data-less ones, prints as its one-line debug
  // tree.
  return debug_text(notification);
}

// flat() gives one line for display fallbacks; pretty(0) gives the indented form used in trace
// logs.
std::string debug_text(const WlanNotification& notification) { return notification_node(notification).flat(); }

std::string pretty_debug_text(const WlanNotification& notification) {
  return notification_node(notification).pretty(0);
}

std::expected<WlanNotification, WlanNotificationParseError> parse_notification(const WlanNotificationData& record,
                                                                               windows_wrappers::WlanApi& api) {
  namespace ww = windows_wrappers;
  const std::uint32_t code = record.notification_code;
  // The source must equal one of the single source values, or the All value exactly; a combined
  // mask such as 0x18 falls through to InvalidSource.
  switch (record.notification_source) {
    case ww::kWlanNotificationSourceNone: return WlanNotification{OtherNotification{WlanNotificationSource::Unknown, code}};
    case ww::kWlanNotificationSourceOnex:
      // ONEX codes 1 to 3 become enum values 0 to 2.
      if (code >= 1 && code <= 3) return WlanNotification{static_cast<OnexNotification>(code - 1)};
      return std::unexpected(invalid_code(WlanNotificationSource::Onex, code));
    case ww::kWlanNotificationSourceAcm: return parse_acm(record, api);
    case ww::kWlanNotificationSourceMsm: return parse_msm(record);
    case ww::kWlanNotificationSourceSecurity: return WlanNotification{OtherNotification{WlanNotificationSource::Security, code}};
    case ww::kWlanNotificationSourceIhv: return WlanNotification{OtherNotification{WlanNotificationSource::Ihv, code}};
    case ww::kWlanNotificationSourceHnwk:
      // HNWK codes 0x1000 to 0x1002 become enum values 0 to 2.
      if (code >= 0x1000 && code <= 0x1002) return WlanNotification{static_cast<HnwkNotification>(code - 0x1000)};
      return std::unexpected(invalid_code(WlanNotificationSource::Hnwk, code));
    case ww::kWlanNotificationSourceAll: return WlanNotification{OtherNotification{WlanNotificationSource::All, code}};
    default: break;
  }
  // An InvalidSource error carries the raw source value rather than the code.
  WlanNotificationParseError e;
  e.kind = WlanNotificationParseError::Kind::InvalidSource;
  e.raw = record.notification_source;
  return std::unexpected(e);
}

// The callback for every record the back end delivers. It never throws to the caller and reports
// each failure in the log.
void notification_callback(const WlanNotificationData& record) {
  namespace log = tarnwick::log;
  const WindowsApiClient* client = WindowsApiClient::try_get();
  if (client == nullptr) return;  // the client is published before the callback is registered
  // The facility is passed in so that ScanFail parsing can fetch the reason text.
  auto parsed = parse_notification(record, client->api());
  if (!parsed) {
    const auto& e = parsed.error();
    switch (e.kind) {
      case WlanNotificationParseError::Kind::InvalidSource:
        log::warn(kNotificationsTarget, " Failed to parse notification data source: " + record.debug_text());
        break;
      case WlanNotificationParseError::Kind::InvalidCode:
        log::warn(kNotificationsTarget,
                  fmt::format("Invalid notification code received for source {}: code {}", source_text_of(e), e.raw));
        break;
      case WlanNotificationParseError::Kind::ReasonCodeConversion:
        log::warn(kNotificationsTarget, fmt::format("Failed to convert reason code to string {}", e.raw));
        break;
      case WlanNotificationParseError::Kind::ShortData:
        log::warn(kNotificationsTarget,
                  fmt::format("Notification data shorter than its record for source {}: code {}, {} of {} bytes",
                              source_text_of(e), e.raw, e.size, e.needed));
        break;
    }
    return;
  }
  const auto& channel = client->wlan_notifications();
  // The receiver count is read once and used for both the drop decision and the trace text.
  const std::size_t receivers = channel.receiver_count();
  // The pretty tree is built only when trace logging is on for this target.
  const bool tracing = log::enabled(log::Level::Trace, kNotificationsTarget);
  if (receivers == 0) {
    if (tracing) {
      log::trace(kNotificationsTarget, "Windows notification dropped due to no receivers: " + pretty_debug_text(*parsed));
    }
    return;
  }
  if (tracing) {
    log::trace(kNotificationsTarget, fmt::format("Windows notification sent to {} receivers: {}", receivers,
                                                 pretty_debug_text(*parsed)));
  }
  // A failed send is logged as a closed channel, and the notification is lost.
  if (auto sent = channel.send(std::move(*parsed)); !sent) {
    log::error(kNotificationsTarget, "Error while sending Windows API notification", {{"error", "channel closed"}});
  }
}

}  // namespace pal::wlan
