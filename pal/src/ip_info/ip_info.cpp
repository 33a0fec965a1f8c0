/*
 * Fetches the public address and ISP from a configured HTTPS service and caches the answer per
 * default gateway. get_ip_info takes both cache locks, finds the connected interface on the
 * blocking executor, and drops the cached answer when the gateway's hardware address differs from
 * the last one seen. On a miss it fetches the body on the blocking executor, parses it and stores
 * the result; every failure is logged and yields none without filling the cache.
 */
#include "pal/src/ip_info/ip_info.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "pal/src/network_interface/network_interface.hpp"
#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/net/curl_resolve.hpp"

namespace pal::ip_info {
namespace {

constexpr std::string_view kTarget = "pal::ip_info";

// Gathers the body for write_body; too_large records that the size cap, not the network, ended the
// transfer.
struct BodySink {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the body never exceeds limit: with a limit of 4096 and 4000 bytes
  // held, a 200-byte chunk is refused whole.
  if (sink->body.size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

std::string mac_debug(const std::optional<MacAddress>& mac) {
  return tarnwick::debug::option(mac, [](const MacAddress& m) { return pal::debug_text(m); });
}

}  // namespace

std::expected<IspInfoResponse, std::string> parse_isp_info(std::string_view body) {
  using namespace tarnwick::json;
  // Index 0 is ip and 1 is org; the callback below picks its target by that index.
  static constexpr FieldSpec fields[] = {{"ip"}, {"org"}};
  auto parsed = from_str<IspInfoResponse>(body, [](Deserializer& d) -> Result<IspInfoResponse> {
    IspInfoResponse r;
    auto st = read_record(
        d, "IspInfoResponse", fields,
        [&](std::size_t i, Deserializer& f) { return store(i == 0 ? r.ip : r.org, f.read_string()); },
        RecordOptions{Forms::ObjectOnly, false});
    if (!st) return std::unexpected(std::move(st.error()));
    return r;
  });
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return *parsed;
}

std::expected<std::string, std::string> fetch_ip_info_body(const PlatformSettings& settings) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("could not create the HTTP client"));
  BodySink sink{{}, settings.public_ip_max_body, false};
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, settings.public_ip_url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.extra_ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings.extra_ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const auto deadline = tarnwick::net::Clock::now() + settings.public_ip_timeout;
  const CURLcode code = tarnwick::net::perform_within(h, settings.public_ip_url, {.total = deadline, .connect = std::nullopt, .stop = nullptr}, error);
  // Checked before the curl code: the refused chunk makes the transfer fail too, and the size
  // message says why.
  if (sink.too_large) return std::unexpected(fmt::format("response body exceeds {} bytes", settings.public_ip_max_body));
  // libcurl's detail from the error buffer is preferred; the generic text for the code is used
  // when the buffer stayed empty.
  if (code != CURLE_OK) return std::unexpected(error[0] ? std::string(error) : std::string(curl_easy_strerror(code)));
  return sink.body;
}

asio::awaitable<std::optional<IspInfoResponse>> get_ip_info(const Platform& platform, asio::any_io_executor blocking) {
  IpInfoCache& cache = *platform.ip_info_cache;
  // Locks are taken in one fixed order, info then gateway; the Unlock guards release them in
  // reverse whichever way the coroutine ends.
  co_await cache.cached_ip_info_lock.lock();
  struct Unlock {
    AsyncMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock_info{cache.cached_ip_info_lock};
  co_await cache.last_gateway_mac_lock.lock();
  Unlock unlock_mac{cache.last_gateway_mac_lock};

  auto interface = co_await tarnwick::utils::run_blocking(blocking, [&] {
    return network_interface::get_connected_network_interface(*platform.interfaces, platform.settings.mac_address_override);
  });
  if (!interface || !*interface) co_return std::nullopt;

  const std::optional<MacAddress>& gateway_mac = (*interface)->gateway_mac_address;
  // An absent address counts as a value: going from a known gateway to none also clears the cache.
  if (gateway_mac != cache.last_gateway_mac) {
    tarnwick::log::trace(kTarget, fmt::format("IP address changed from {} to {}, clearing cached IP info",
                                              mac_debug(cache.last_gateway_mac), mac_debug(gateway_mac)));
    cache.cached_ip_info.reset();
    cache.last_gateway_mac = gateway_mac;
  }
  if (cache.cached_ip_info) co_return cache.cached_ip_info;

  auto body = co_await tarnwick::utils::run_blocking(blocking, [&] { return fetch_ip_info_body(platform.settings); });
  if (!body) {
    tarnwick::log::error(kTarget, "Failed to fetch IP info from API", {{"error", body.error()}});
    co_return std::nullopt;
  }
  auto parsed = parse_isp_info(*body);
  if (!parsed) {
    tarnwick::log::error(kTarget, "Failed to convert IP info API response to JSON", {{"error", parsed.error()}});
    co_return std::nullopt;
  }
  // Only a parsed answer is stored, so a failed fetch is tried again on the next call.
  cache.cached_ip_info = *parsed;
  co_return *parsed;
}

}  // namespace pal::ip_info
