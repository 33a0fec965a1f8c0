// A libcurl transfer that keeps its time limits when the name resolver does not answer.
//
// libcurl's threaded resolver runs getaddrinfo on a thread of its own, and a transfer that runs out of
// time waits for that thread before it returns: with a resolver that drops queries that is 10 s or
// more (resolv.conf's time-out times its attempts), whatever CURLOPT_TIMEOUT_MS says. So the host the
// transfer connects to first is resolved here, by the program's own look-up inside the limits, and its
// address pinned (CURLOPT_RESOLVE). The names a pin cannot cover (a proxy's, a redirect's new host, a
// name only another system name service knows) still go to libcurl's resolver, which is then told
// not to wait for its thread (CURLOPT_QUICK_EXIT): the thread ends on its own when getaddrinfo gives up.
#pragma once

#include "runtime/src/utils/net/bounds.hpp"

#include <curl/curl.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::net {

struct TransferLimits {
  std::optional<Clock::time_point> total;    // becomes CURLOPT_TIMEOUT_MS; none: no limit
  std::optional<Clock::time_point> connect;  // becomes CURLOPT_CONNECTTIMEOUT_MS (resolving counts)
  const std::atomic<bool>* stop = nullptr;   // ends the look-up early (the transfer's own callbacks end the rest)
};

// curl_easy_perform of `easy`, whose CURLOPT_URL is `url` and whose other options are set, within
// `limits`. Each limit given replaces the handle's own time-out of that kind. When the look-up runs out of time the
// transfer is not started: CURLE_OPERATION_TIMEDOUT (CURLE_ABORTED_BY_CALLBACK when stopped), with
// libcurl's own words in `error_buffer` (CURL_ERROR_SIZE bytes) when one is given.
CURLcode perform_within(CURL* easy, std::string_view url, const TransferLimits& limits, char* error_buffer = nullptr);

// The CURLOPT_RESOLVE entry that sends `host` (a name) on `port` to `addresses` (IPv4 or IPv6 texts,
// tried in that order). None for an address literal, which libcurl never resolves (and whose entry
// it cannot parse: "::1:443:..." reads as host ":" port "1"), and for no address.
std::optional<std::string> pin_entry(std::string_view host, unsigned port, const std::vector<std::string>& addresses);

// Whether the environment names a proxy libcurl would take for a URL of `scheme` ("http", "https"),
// by libcurl's own rule: "http_proxy" in lower case only, other schemes either case, then
// "all_proxy"/"ALL_PROXY". NO_PROXY is not looked at: a name it exempts is then left unpinned.
bool environment_names_proxy(std::string_view scheme);

}  // namespace tarnwick::net
