// The one middleware of the backend client. For requests to the device gateway it keeps the
// desktop's DEVICE_GATEWAY_UNREACHABLE error state current (raised when no response came, cleared
// by any response but 403) and carries out the backend's deprovisioning orders: a 403 whose JSON
// body says "action": "immediate_deprovision" forgets the device at once; "delayed_deprovision"
// opens a 432000 s grace window, after which a further such 403 forgets it. Any non-403 gateway
// response closes the window. Requests to other hosts (presigned storage URLs) pass untouched.
//
// A request counts as a gateway request when its URL's host and effective port (the scheme's
// default when none is written) equal the gateway URL's.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/src/utils/api/head_calls.hpp"
#include "runtime/src/utils/api/http.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick::utils::api {

// A lock that suspends its waiters instead of blocking their threads; waiters get it in arrival order.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor executor);
  asio::awaitable<void> lock();
  void unlock();

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, int)> slot_;
};

class ApiMiddleware {
 public:
  static constexpr std::chrono::seconds delayed_deprovision_grace{432000};

  // The rest of the chain: sends the request once and returns what came back.
  using Next = std::function<asio::awaitable<HttpOutcome>(const HttpRequest&)>;

  // `head` may be null: the Head calls are then skipped, as a closed Head port would make them fail.
  ApiMiddleware(std::string gateway_url, std::shared_ptr<HeadCalls> head, MonotonicClock& clock,
                asio::any_io_executor executor);

  // Sends the request exactly once through `next`; never alters or retries it.
  asio::awaitable<HttpOutcome> handle(const HttpRequest& request, const Next& next);

  bool is_gateway_request(std::string_view url) const;
  const std::string& gateway_url() const { return gateway_url_; }

 private:
  asio::awaitable<void> examine_forbidden(const std::string& body);

  std::string gateway_url_;
  std::optional<HostPort> gateway_;
  std::shared_ptr<HeadCalls> head_;
  MonotonicClock& clock_;
  AsyncMutex window_lock_;
  std::optional<MonotonicClock::time_point> first_forbidden_at_;  // guarded by window_lock_
};

}  // namespace tarnwick::utils::api
