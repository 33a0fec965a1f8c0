// The public address and ISP as a public IP-information service sees them, asked once per
// default gateway and kept until the gateway's hardware address changes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "pal/src/device_information/mac_address.hpp"
#include "pal/src/ip_info/async_mutex.hpp"
#include "pal/src/platform/platform.hpp"

namespace pal::ip_info {

struct IspInfoResponse {
  std::string ip;
  std::string org;
  bool operator==(const IspInfoResponse&) const = default;
};

// One JSON object with the string members "ip" and "org"; other members are ignored.
std::expected<IspInfoResponse, std::string> parse_isp_info(std::string_view body);

class IpInfoCache {
 public:
  AsyncMutex cached_ip_info_lock;
  std::optional<IspInfoResponse> cached_ip_info;
  AsyncMutex last_gateway_mac_lock;
  std::optional<MacAddress> last_gateway_mac;
};

// Never fails: every failure is logged and yields none. Blocking work goes to `blocking`.
asio::awaitable<std::optional<IspInfoResponse>> get_ip_info(const Platform& platform, asio::any_io_executor blocking);

// One HTTPS GET of the service, bounded in time and size; the body, or the client's error text.
std::expected<std::string, std::string> fetch_ip_info_body(const PlatformSettings& settings);

}  // namespace pal::ip_info
