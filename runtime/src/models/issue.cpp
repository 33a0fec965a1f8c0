/*
 * Prepares script-emitted issues for the API and parses them back. to_api_json merges the run
 * context and common members into the issue, adds issue_uid and start_time, and rewrites
 * json_extra into JSON text carrying a rebuilt context and the service. Wi-Fi context values
 * arrive as text; they are parsed here into numbers and rendered again with their units.
 * EmittedIssue::parse checks the members an issue must carry and keeps the whole issue on success.
 * Timestamps go out through serialize_timestamp and come back through parse_issue_time in the same
 * 26-character form.
 */
#include "runtime/src/models/issue.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::models {

namespace {

constexpr std::string_view kIssueTarget = "tarnwick::models::issue";

// Integer start times are accepted for every instant with a four-digit year.
constexpr std::int64_t kFirstSecond = -62167219200;  // 0000-01-01 00:00:00
constexpr std::int64_t kLastSecond = 253402300799;   // 9999-12-31 23:59:59

// Only an integer start_time within the four-digit-year range is used; a float, a string or an
// out-of-range number gives none, and the caller then falls back to now.
std::optional<Timestamp> start_time_from(const JsonValue& issue) {
  auto it = issue.find("start_time");
  if (it == issue.end()) return std::nullopt;
  std::int64_t seconds = 0;
  // Signed and unsigned integers are handled separately so that an unsigned value above INT64_MAX
  // is rejected instead of wrapping.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    seconds = it->get<std::int64_t>();
  } else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    seconds = static_cast<std::int64_t>(it->get<std::uint64_t>());
  } else {
    return std::nullopt;
  }
  if (seconds < kFirstSecond || seconds > kLastSecond) return std::nullopt;
  return Timestamp{std::chrono::seconds{seconds}};
}

// Parses the text as an ApiIssueJsonExtra, replaces its context with one built from the context
// copy, sets service from the common copy when that is a string and clears it otherwise, then
// writes the result back as text. A parse failure is reported through failure and leaves
// extra_member unchanged.
void rewrite_json_extra_text(JsonValue& extra_member, const std::string& text, const JsonValue& context_copy,
                             const JsonValue& common_copy, std::optional<TarnwickError>& failure) {
  auto extra = api_issue_json_extra_from_str(text);
  if (!extra) {
    failure = TarnwickError::invalid_json_data_emitted(extra.error());
    return;
  }
  extra->detail.context = api_issue_json_extra_context_from_context(context_copy);
  auto service = common_copy.find("service");
  if (service != common_copy.end() && service->is_string()) {
    extra->service = service->get<std::string>();
  } else {
    extra->service.reset();
  }
  extra_member = to_json_text(*extra);
}

// An object json_extra only has an existing service member replaced, by the JSON text of common's
// service or by an empty string when common has none, and no service member is ever added. The
// whole object then becomes its own JSON text.
void rewrite_json_extra_object(JsonValue& extra_member, const JsonValue& common_copy) {
  if (extra_member.contains("service")) {
    auto service = common_copy.find("service");
    extra_member["service"] = service != common_copy.end() ? to_json_text(*service) : std::string();
  }
  extra_member = to_json_text(extra_member);
}

// Accepts an optional sign, digits with an optional point, and an optional exponent with at least
// one digit, and needs at least one mantissa digit. "5.", ".5" and "-1e3" pass; ".", "1e", "inf"
// and "nan" fail.
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::optional<float> read_f32_text(std::string_view text) {
  if (!is_decimal_float(text)) return std::nullopt;
  std::string_view body = text;
  const bool negative = !body.empty() && body.front() == '-';
  // from_chars does not accept a leading '+', so the sign is stripped here and applied at the end;
  // "-0" gives negative zero.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  float value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large saturates to infinity, too small to zero, as a float parse does.
    const bool large = body.find_first_of("eE") == std::string_view::npos ||
                       body[body.find_first_of("eE") + 1] != '-';
    // is_decimal_float guarantees a character after 'e', so looking one past it stays in bounds.
    // "1e-60" saturates to 0, while "1e60" or a very long plain digit run saturates to infinity.
    value = large ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc{} || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// What the script sent, as texts that only repeat it keep it.
std::string debug_of(const JsonValue& value) { return to_json_echo(value); }

}  // namespace

// A parse error reports the type name and the whole text.
TarnwickResult<float> parse_wifi_bit_rate(std::string_view text) {
  if (auto v = read_f32_text(text)) return *v;
  return std::unexpected(TarnwickError::json_parsing_error("WifiBitRate", std::string(text)));
}

TarnwickResult<float> parse_wifi_frequency(std::string_view text) {
  if (auto v = read_f32_text(text)) return *v;
  return std::unexpected(TarnwickError::json_parsing_error("WifiFrequency", std::string(text)));
}

// Digits are accumulated in 64 bits and stopped past INT32_MAX + 1. That lets "-2147483648"
// through, while "2147483648" fails the range check below. An empty text or a bare sign fails.
TarnwickResult<std::int32_t> parse_wifi_signal_level(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::int64_t value = 0;
  bool ok = !body.empty();
  for (char c : body) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + (c - '0');
    if (value > static_cast<std::int64_t>(INT32_MAX) + 1) {
      ok = false;
      break;
    }
  }
  if (ok) {
    if (negative) value = -value;
    if (value >= INT32_MIN && value <= INT32_MAX) return static_cast<std::int32_t>(value);
  }
  return std::unexpected(TarnwickError::json_parsing_error("WifiSignalLevel", std::string(text)));
}

// Each member is taken only when it is present as a string; a context that is not an object yields
// an all-empty result.
ApiIssueJsonExtraContext api_issue_json_extra_context_from_context(const JsonValue& context) {
  ApiIssueJsonExtraContext out;
  if (!context.is_object()) return out;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = context.find(key);
    if (it == context.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  out.network_key = text("network_key");
  out.interface_name = text("interface_name");
  out.interface_type = text("interface_type");
  out.ip_address = text("ip_address");
  out.dhcp_server = text("dhcp_server");
  out.gateway = text("gateway");
  out.primary_dns = text("primary_dns");
  out.secondary_dns = text("secondary_dns");
  out.wifi_ssid = text("wifi_ssid");
  out.wifi_channel = text("wifi_channel");
  out.wifi_ap_mac = text("wifi_ap_mac");
  out.wifi_phy_mode = text("wifi_phy_mode");
  out.mac_address = text("mac_address");
  if (auto v = text("wifi_bit_rate")) {
    auto rate = parse_wifi_bit_rate(*v);
    // The parsed number is rendered again by debug::f32_display with " Mbps" appended; a rate that
    // does not parse becomes an empty string, not an absent member.
    out.wifi_bit_rate = rate ? debug::f32_display(*rate) + " Mbps" : std::string();
  }
  if (auto v = text("wifi_frequency")) {
    auto frequency = parse_wifi_frequency(*v);
    out.wifi_frequency = frequency ? debug::f32_display(*frequency) + " GHz" : std::string();
  }
  // A string level is parsed and given " dBm". Only when the level is not a string does an integer
  // value get formatted directly, so -67 gives "-67 dBm"; any other type leaves the level absent.
  if (auto v = text("wifi_signal_level")) {
    auto level = parse_wifi_signal_level(*v);
    out.wifi_signal_level = level ? fmt::format("{} dBm", *level) : std::string();
  } else if (auto it = context.find("wifi_signal_level"); it != context.end() && it->is_number_integer()) {
    // The run context carries the level as a number; keep it rather than losing it.
    out.wifi_signal_level = it->is_number_unsigned() ? fmt::format("{} dBm", it->get<std::uint64_t>())
                                                     : fmt::format("{} dBm", it->get<std::int64_t>());
  }
  return out;
}

// Order matters. context receives issue_uid and start_time first, both objects are copied before
// their members are moved into issue, and common is merged after context so its members win on
// shared keys. Both objects end up empty. The issue's own start_time only chooses the instant; the
// text form from context then replaces it.
TarnwickResult<void> to_api_json(JsonValue& context, JsonValue& common, JsonValue& issue, const IssueEnvironment& env) {
  if (!context.is_object()) context = JsonValue::object();
  if (!common.is_object()) common = JsonValue::object();
  // A fresh uid is drawn from env on every call.
  context["issue_uid"] = env.new_uuid().to_string();
  const Timestamp start = start_time_from(issue).value_or(env.now());
  context["start_time"] = serialize_timestamp(start);

  // The copies are taken before the moves below, which leave the moved-from members unusable for
  // building json_extra.
  const JsonValue context_copy = context;
  const JsonValue common_copy = common;
  // Keys from context replace same-named issue members, and common's keys then replace those.
  for (auto& [key, value] : context.items()) issue[key] = std::move(value);
  context = JsonValue::object();
  for (auto& [key, value] : common.items()) issue[key] = std::move(value);
  common = JsonValue::object();

  auto extra = issue.find("json_extra");
  // A missing json_extra is logged but still counts as success.
  if (extra == issue.end()) {
    log::error(kIssueTarget, "There is no JSON_EXTRA field inside of the issue.");
    return {};
  }
  if (extra->is_string()) {
    std::optional<TarnwickError> failure;
    // The text is copied first because the rewrite replaces the very member it was read from.
    const std::string text = extra->get<std::string>();
    rewrite_json_extra_text(*extra, text, context_copy, common_copy, failure);
    if (failure) return std::unexpected(std::move(*failure));
  } else if (extra->is_object()) {
    rewrite_json_extra_object(*extra, common_copy);
  } else {
    // Any other type is logged and left unchanged, and the call still succeeds.
    log::error(kIssueTarget, "Incorrect type given for JSON_EXTRA field of Issue. Given: " + debug_of(*extra));
  }
  return {};
}

// Reverses serialize_timestamp: exactly 26 characters with fixed separators and only digits in
// each field, read as UTC.
std::expected<Timestamp, std::string> parse_issue_time(std::string_view text) {
  // YYYY-MM-DD HH:MM:SS.ffffff
  if (text.size() != 26) return std::unexpected("expected the form YYYY-MM-DD HH:MM:SS.ffffff");
  // Reads count digits starting at from; any non-digit fails, so signs and spaces are refused.
  const auto digits = [&](std::size_t from, std::size_t count, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
  if (!digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' || !digits(8, 2, day) ||
      text[10] != ' ' || !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute) || text[16] != ':' ||
      !digits(17, 2, second) || text[19] != '.' || !digits(20, 6, micros)) {
    return std::unexpected("expected the form YYYY-MM-DD HH:MM:SS.ffffff");
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // year_month_day::ok rejects month 0 or 13, a day past the end of its month, and February 29
  // outside leap years.
  if (!date.ok()) return std::unexpected("input is out of range");
  // Second 60 is refused, so leap seconds cannot be expressed.
  if (hour > 23 || minute > 59 || second > 59) return std::unexpected("input is out of range");
  return Timestamp{sys_days{date}.time_since_epoch() + hours{hour} + minutes{minute} + seconds{second} +
                   microseconds{micros}};
}

// The fields are checked on the unchanged issue first, and only on success is the issue moved into
// the result.
TarnwickResult<EmittedIssue> EmittedIssue::parse(JsonValue issue) {
  auto out = parse_fields(issue);
  if (out) out->issue = std::move(issue);
  return out;
}

// Checks, in order, start_time and timestamp (both strings read by parse_issue_time), code,
// issue_uid (which must parse as a UUID) and network_key, and returns the first failure. service
// is optional and is set only when it is a string.
TarnwickResult<EmittedIssue> EmittedIssue::parse_fields(const JsonValue& issue) {
  const auto string_member = [&](const char* key) -> const std::string* {
    auto it = issue.find(key);
    if (it == issue.end() || !it->is_string()) return nullptr;
    // A pointer into issue, valid only while issue is alive and unmodified, which holds for the
    // whole of this function.
    return &it->get_ref<const std::string&>();
  };
  EmittedIssue out;
  for (const auto& [key, label, target] : {std::tuple{"start_time", "start_time", &out.start_time},
                                           std::tuple{"timestamp", "timestamp", &out.timestamp}}) {
    const std::string* text = string_member(key);
    if (!text) {
      return std::unexpected(
          TarnwickError::unrecognized_entity_emitted(fmt::format("Issue is missing {}: {}", label, debug_of(issue))));
    }
    auto when = parse_issue_time(*text);
    // The rejected text is shortened by utils::cut_text before it is echoed into the error.
    if (!when) {
      return std::unexpected(TarnwickError::invalid_data_emitted(
          fmt::format("Could not parse Issue {} {}: {}", label, utils::cut_text(*text, utils::kDataBytesEchoed),
                      when.error())));
    }
    *target = *when;
  }
  const std::string* code = string_member("code");
  if (!code) {
    return std::unexpected(
        TarnwickError::unrecognized_entity_emitted(fmt::format("Issue is missing issue_code: {}", debug_of(issue))));
  }
  out.code = *code;
  const std::string* uid = string_member("issue_uid");
  if (!uid) {
    return std::unexpected(
        TarnwickError::unrecognized_entity_emitted("Could not retrieve service UID from Emitted Issue"));
  }
  auto parsed = Uuid::parse(*uid);
  if (!parsed) {
    return std::unexpected(
        TarnwickError::unrecognized_entity_emitted("Unable to parse uuid for issue: " + parsed.error().message()));
  }
  out.issue_uid = *parsed;
  if (const std::string* service = string_member("service")) out.service = *service;
  const std::string* network_key = string_member("network_key");
  if (!network_key) {
    return std::unexpected(
        TarnwickError::unrecognized_entity_emitted("Could not retrieve network key from Emitted Issue"));
  }
  out.network_key = *network_key;
  return out;
}

}  // namespace tarnwick::models
