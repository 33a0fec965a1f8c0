/*
 * Watches the answers to device-gateway requests after they are sent. handle passes every request
 * to next first. Then, for gateway URLs only, it reports failures and non-403 answers to the Head
 * calls and hands 403 bodies to examine_forbidden. The start of the delayed-deprovision window is
 * shared state kept under window_lock_, an AsyncMutex built on a one-slot channel, so concurrent
 * requests read and reset it one at a time.
 */
#include "runtime/src/utils/api/middleware.hpp"

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/src/utils/json_value.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::utils::api {
namespace {
constexpr std::string_view kMiddlewareTarget = "tarnwick::utils::api::middleware";
}

AsyncMutex::AsyncMutex(asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

// The channel holds one value: sending into the free slot takes the lock at once, a second sender
// waits, and unlock receives the value to free the slot.
asio::awaitable<void> AsyncMutex::lock() { co_await slot_.async_send(asio::error_code{}, 0, asio::use_awaitable); }

void AsyncMutex::unlock() { slot_.try_receive([](asio::error_code, int) {}); }

ApiMiddleware::ApiMiddleware(std::string gateway_url, std::shared_ptr<HeadCalls> head, MonotonicClock& clock,
                             asio::any_io_executor executor)
    : gateway_url_(std::move(gateway_url)),
      head_(std::move(head)),
      clock_(clock),
      window_lock_(std::move(executor)) {
  // A gateway URL without a scheme names no host: then nothing counts as a gateway request.
  if (gateway_url_.find("://") != std::string::npos) gateway_ = host_and_port(gateway_url_);
}

bool ApiMiddleware::is_gateway_request(std::string_view url) const {
  if (!gateway_) return false;
  auto target = host_and_port(url);
  return target && *target == *gateway_;
}

asio::awaitable<HttpOutcome> ApiMiddleware::handle(const HttpRequest& request, const Next& next) {
  const bool gateway = is_gateway_request(request.url);
  HttpOutcome outcome = co_await next(request);
  if (!gateway) co_return outcome;

  if (!outcome) {
    // A failed outcome logs its status when it carries one, else Unknown, and raises the
    // unreachable state either way.
    std::string code = outcome.error().status ? status_text(*outcome.error().status) : "Unknown";
    log::warn(kMiddlewareTarget, fmt::format("Request to device gateway failed (code: {}): {}", code, outcome.error().message));
    if (head_) co_await head_->create_gateway_unreachable();
    co_return outcome;
  }

  HttpResponse& response = *outcome;
  // A body that broke off counts as empty; the caller still gets the status and headers.
  if (response.body_error) {
    response.body.clear();
    response.body_error.reset();
  }
  log::trace(kMiddlewareTarget, fmt::format("Request made to: {}\nStatus returned: {}", url_without_query(request.url),
                                  status_text(response.status)));
  if (response.status == 403) {
    co_await examine_forbidden(response.body);
  } else {
    // Any answer but 403 closes the delayed-deprovision window. The lock is let go before the Head
    // call so it is not held across it.
    co_await window_lock_.lock();
    first_forbidden_at_.reset();
    window_lock_.unlock();
    if (head_) co_await head_->clear_gateway_unreachable();
  }
  co_return outcome;
}

asio::awaitable<void> ApiMiddleware::examine_forbidden(const std::string& body) {
  // Parsed without exceptions after invalid UTF-8 is replaced. Bad JSON comes back discarded and,
  // like a non-object or a missing or non-string action, changes nothing.
  json::Value parsed = json::Value::parse(utf8_lossy(body), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) co_return;
  auto it = parsed.find("action");
  if (it == parsed.end() || !it->is_string()) co_return;
  const std::string& action = it->get_ref<const std::string&>();

  if (action == "immediate_deprovision") {
    log::warn(kMiddlewareTarget, "Resetting agent immediately because it received a known 'reset' response",
              {{"body_json", json::to_text(parsed)}});
    if (head_) co_await head_->delete_provisioned_device();
    co_return;
  }
  if (action != "delayed_deprovision") co_return;

  co_await window_lock_.lock();
  struct Unlock {
    AsyncMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{window_lock_};
  const auto now = clock_.now();
  if (!first_forbidden_at_) {
    log::warn(kMiddlewareTarget, fmt::format("First 403 with a delayed_deprovision action received, will reset agent in {} "
                                   "seconds if 403s continue.",
                                   delayed_deprovision_grace.count()));
    first_forbidden_at_ = now;
    co_return;
  }
  // Whole seconds, rounded down. The window has passed only when this is strictly above 432000, so
  // a 403 at exactly 432000 s still waits.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *first_forbidden_at_);
  if (elapsed > delayed_deprovision_grace) {
    log::warn(kMiddlewareTarget, "Resetting agent due to continues forbidden responses.");
    // The window start is not reset here, so each later delayed-deprovision 403 calls the delete
    // again until a non-403 answer closes the window.
    if (head_) co_await head_->delete_provisioned_device();
  } else {
    // Remaining time in whole hours, rounded down: after 100000 s, 332000 s remain and 92 is
    // logged.
    const auto hours = (delayed_deprovision_grace - elapsed).count() / 3600;
    log::warn(kMiddlewareTarget, fmt::format("Still receiving forbidden responses, will reset the agent in {} hours", hours));
  }
}

}  // namespace tarnwick::utils::api
