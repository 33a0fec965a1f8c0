/*
 * Reads Wi-Fi, network and interface facts from the Pal service, and stops or fetches its packet
 * capture, each as one unary gRPC call awaited on a Client. A failed call becomes the error kind
 * each function names, while a reply whose field is unset becomes an empty optional rather than an
 * error. The Wi-Fi reply is converted by wifi_context_from_message, which relies on
 * parse_signal_level and parse_wifi_band. end_pcap first awaits get_network_interface to learn
 * which interface the stop request must name. The overloads without a Client take the stored
 * channel through channel_client().
 */
#include "runtime/src/utils/os/pal_calls.hpp"

#include <limits>

#include "runtime/src/utils/rpc/secrets.hpp"
#include "runtime/src/utils/rpc/unary_call.hpp"

namespace tarnwick::utils::os {

std::expected<std::int32_t, std::string> parse_signal_level(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  // Only one sign is taken, so "+-5" leaves "-5", whose '-' then fails as an invalid digit.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign such as "-" has no digits and fails here rather than yielding zero.
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  // Accumulated towards the sign so that the most negative value needs no special case.
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                      : std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  bool overflow = false;
  // Once past the limit the value stops growing, so it stays well inside int64, but the remaining
  // characters are still checked: "99999999999x" is an invalid digit, not an overflow.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    if (!overflow) {
      value = value * 10 + (c - '0');
      if (value > limit) overflow = true;
    }
  }
  // Example: "-2147483648" reaches the negative limit 2147483648 exactly and returns INT32_MIN;
  // "2147483648" exceeds the positive limit 2147483647 and is too large.
  if (overflow) {
    return std::unexpected(negative ? "number too small to fit in target type"
                                    : "number too large to fit in target type");
  }
  // Negating after the check is exact, because value never exceeds the limit for its sign.
  return static_cast<std::int32_t>(negative ? -value : value);
}

// The comparison is exact, so "2.4GHz", " 5" or "5.0" give no band.
std::optional<DeviceConfigWifiBand> parse_wifi_band(std::string_view text) {
  if (text == "2.4") return DeviceConfigWifiBand::Two;
  if (text == "5") return DeviceConfigWifiBand::Five;
  if (text == "6") return DeviceConfigWifiBand::Six;
  return std::nullopt;
}

TarnwickResult<models::WiFiContext> wifi_context_from_message(const ::tarnwick::WifiContext& message) {
  // The level is parsed before anything is copied, so one bad level rejects the whole message and
  // no partial context is returned.
  auto level = parse_signal_level(message.signal_level());
  if (!level) {
    return std::unexpected(
        TarnwickError::os_command_program_error("Failed to parse Wi-Fi signal level: " + level.error()));
  }
  models::WiFiContext context;
  context.ssid = message.ssid();
  context.channel = message.channel();
  // Optional fields are copied only when the message has them; otherwise the record's field stays
  // empty.
  if (message.has_frequency()) context.frequency = message.frequency();
  context.ap_mac = message.ap_mac();
  context.bit_rate = message.bit_rate();
  context.signal_level = *level;
  context.phy_mode = message.phy_mode();
  if (message.has_ap_name()) context.ap_name = message.ap_name();
  // A band that is present but not one of the three texts also leaves band empty; it is not an
  // error.
  if (message.has_band()) context.band = parse_wifi_band(message.band());
  return context;
}

asio::awaitable<TarnwickResult<std::optional<models::WiFiContext>>> get_wifi_context(Client client) {
  auto call = rpc::unary_call<::tarnwick::GetWifiContextResponse>(
      std::move(client), "/tarnwick.Pal/GetWifiContext", google::protobuf::Empty());
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(TarnwickError::os_command_program_error(
        "Could not retrieve Wifi Context: " + rpc::status_text(reply.error())));
  }
  // A successful reply without wifi_context yields an empty optional, not an error.
  if (!reply->has_wifi_context()) co_return std::optional<models::WiFiContext>();
  auto context = wifi_context_from_message(reply->wifi_context());
  // A signal-level error from the conversion is passed on unchanged.
  if (!context) co_return std::unexpected(std::move(context.error()));
  co_return std::optional<models::WiFiContext>(std::move(*context));
}

asio::awaitable<TarnwickResult<std::optional<::tarnwick::NetworkContext>>> get_network_context(
    Client client) {
  auto call = rpc::unary_call<::tarnwick::GetNetworkContextResponse>(
      std::move(client), "/tarnwick.Pal/GetNetworkContext", google::protobuf::Empty());
  auto reply = co_await std::move(call);
  // This error text carries no status of the failed call.
  if (!reply) {
    co_return std::unexpected(
        TarnwickError::os_command_program_error("Could not retrieve Network Interface"));
  }
  if (!reply->has_network_context()) co_return std::optional<::tarnwick::NetworkContext>();
  co_return std::optional<::tarnwick::NetworkContext>(reply->network_context());
}

asio::awaitable<TarnwickResult<std::optional<::tarnwick::NetworkInterface>>> get_network_interface(
    Client client) {
  auto call = rpc::unary_call<::tarnwick::GetNetworkInterfaceResponse>(
      std::move(client), "/tarnwick.Pal/GetNetworkInterface", google::protobuf::Empty());
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(TarnwickError::network_interface_error(
        "Failed to retrieve network interface: " + rpc::status_text(reply.error())));
  }
  if (!reply->has_network_interface()) co_return std::optional<::tarnwick::NetworkInterface>();
  co_return std::optional<::tarnwick::NetworkInterface>(reply->network_interface());
}

asio::awaitable<TarnwickResult<void>> end_pcap(Client client) {
  // client is copied here, not moved, because the same handle is moved into the stop call below.
  auto lookup = get_network_interface(client);
  auto interface = co_await std::move(lookup);
  if (!interface) co_return std::unexpected(std::move(interface.error()));
  // A successful reply with no interface becomes MissingDefaultNetworkInterface, since the stop
  // request must name one.
  if (!interface->has_value()) {
    co_return std::unexpected(TarnwickError::missing_default_network_interface());
  }
  // The name is kept in its own string so the failure text below can quote it.
  std::string name = (*interface)->name();
  ::tarnwick::StopPcapRequest request;
  request.set_interface_name(name);
  auto call = rpc::unary_call<google::protobuf::Empty>(std::move(client), "/tarnwick.Pal/endPcap", request);
  auto stopped = co_await std::move(call);
  if (!stopped) {
    co_return std::unexpected(
        TarnwickError::os_command_program_error("Couldn't stop PCAP for interface: " + name));
  }
  co_return TarnwickResult<void>{};
}

asio::awaitable<TarnwickResult<std::optional<std::string>>> get_pcap_between(Client client, std::int64_t start,
                                                                            std::int64_t end,
                                                                            std::string interface_name) {
  ::tarnwick::GetPcapLogsRequest request;
  // Only tv_sec is set on each bound, so the values go out exactly as passed.
  request.mutable_start()->set_tv_sec(start);
  request.mutable_end()->set_tv_sec(end);
  request.set_interface_name(std::move(interface_name));
  rpc::CallOptions options;
  // The limit is raised from the 4 MiB per-call default to the channel's 100 MiB ceiling, since a
  // capture archive can be larger.
  options.max_receive_bytes = rpc::largest_receive_bytes;
  auto call = rpc::unary_call<::tarnwick::PcapLogsResponse>(std::move(client), "/tarnwick.Pal/getPcapBetween",
                                                            request, options);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(rpc::query_status_failure(reply.error()));
  if (!reply->has_result()) co_return std::optional<std::string>();
  // The archive string is moved out of the reply rather than copied.
  co_return std::optional<std::string>(std::move(*reply->mutable_result()));
}

// These overloads are not coroutines: channel_client() runs when one of them is called, so calling
// it before a channel is stored aborts at once rather than when it is awaited.
asio::awaitable<TarnwickResult<std::optional<models::WiFiContext>>> get_wifi_context() {
  return get_wifi_context(rpc::channel_client());
}
asio::awaitable<TarnwickResult<std::optional<::tarnwick::NetworkContext>>> get_network_context() {
  return get_network_context(rpc::channel_client());
}
asio::awaitable<TarnwickResult<std::optional<::tarnwick::NetworkInterface>>> get_network_interface() {
  return get_network_interface(rpc::channel_client());
}
asio::awaitable<TarnwickResult<void>> end_pcap() { return end_pcap(rpc::channel_client()); }
asio::awaitable<TarnwickResult<std::optional<std::string>>> get_pcap_between(std::int64_t start, std::int64_t end,
                                                                            std::string interface_name) {
  return get_pcap_between(rpc::channel_client(), start, end, std::move(interface_name));
}

}  // namespace tarnwick::utils::os
