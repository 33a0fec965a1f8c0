// The layered HTTP timing probe: one exchange (plus the redirects it follows) measured layer by
// layer. Name lookup, the TCP connect and a proxy's CONNECT are the probe's own; TLS and HTTP run
// in libcurl on the socket the probe connected, with the address pinned, so libcurl neither
// resolves nor connects nor picks a proxy of its own.
#pragma once

#include "pal/src/http/proxy.hpp"
#include "rpc/src/messages.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace pal::curl {

struct ProbeLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;  // the call's `max_time`; none when 0
  const std::atomic<bool>* stop = nullptr;                         // raised when the call is cancelled
};

// Blocking. The error is the text the call fails with.
std::expected<tarnwick::CurlResponse, std::string> curl_async(const tarnwick::CurlRequest& request,
                                                              const http::EnvironmentLookup& environment,
                                                              const ProbeLimits& limits);

}  // namespace pal::curl
