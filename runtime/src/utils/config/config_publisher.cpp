/*
 * Runs the periodic configuration fetch and feeds the main loop through a one-slot concurrent
 * channel. start_config_publisher spawns config_publisher detached and returns a ConfigReceiver;
 * closing that receiver's channel ends the task. Each round fetches conditionally on the last
 * hash, applies restrictions, publishes new or absent configurations, raises or clears the
 * retrieve error, and then sleeps until the next tick.
 */
#include "runtime/src/utils/config/config_publisher.hpp"

// GCC 12 pairs the coroutine frame's sized operator delete with the global operator new that
// Asio's frame allocator falls back to, and warns about a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/src/utils/log.hpp"

namespace tarnwick::utils::config {

namespace {
constexpr ErrorType retrieve_error = ::tarnwick::ErrorMessage::UNABLE_TO_RETRIEVE_CONFIG;

// False when the receiving end is gone: the publisher has nobody left to publish to.
asio::awaitable<bool> publish(ConfigChannel& sender, ConfigMessage message) {
  // A send on a closed channel completes with an error. redirect_error captures it, so it becomes
  // false instead of an exception.
  asio::error_code ec;
  co_await sender.async_send(asio::error_code{}, std::move(message), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}
}  // namespace

ConfigFetchResult ConfigFetchResult::updated(std::string hash, DeviceConfig config) {
  return {Kind::Updated, std::move(hash), std::move(config)};
}
ConfigFetchResult ConfigFetchResult::not_modified() { return {Kind::NotModified, {}, std::nullopt}; }
ConfigFetchResult ConfigFetchResult::no_configuration() { return {Kind::NoConfiguration, {}, std::nullopt}; }

ConfigReceiver::ConfigReceiver(std::shared_ptr<ConfigChannel> channel) : channel_(std::move(channel)) {}

ConfigReceiver& ConfigReceiver::operator=(ConfigReceiver&& other) noexcept {
  if (this != &other) {
    // Closes the channel held until now, so the publisher it fed stops.
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ConfigReceiver::~ConfigReceiver() {
  if (channel_) channel_->close();
}

asio::awaitable<ConfigMessage> ConfigReceiver::receive() {
  co_return co_await channel_->async_receive(asio::use_awaitable);
}

std::optional<ConfigMessage> ConfigReceiver::try_receive() {
  std::optional<ConfigMessage> out;
  channel_->try_receive([&](asio::error_code ec, ConfigMessage message) {
    if (!ec) out = std::move(message);
  });
  return out;
}

ConfigReceiver start_config_publisher(asio::any_io_executor executor, ConfigPublisherDeps deps) {
  auto channel = std::make_shared<ConfigChannel>(executor, 1);
  // Read before spawning, so the schedule is anchored to this call.
  const auto start = deps.clock->now();
  asio::co_spawn(executor, config_publisher(std::move(deps), start, channel), asio::detached);
  return ConfigReceiver(std::move(channel));
}

asio::awaitable<void> config_publisher(ConfigPublisherDeps deps, MonotonicClock::time_point schedule_start,
                                       std::shared_ptr<ConfigChannel> sender) {
  std::optional<std::string> config_hash;
  for (std::int64_t tick = 0;; ++tick) {
    if (!sender->is_open()) co_return;
    auto fetched = co_await deps.fetcher->get_config(config_hash);
    if (!fetched) {
      log::warn(kConfigLogTarget, "Failed to fetch config: " + fetched.error().message());
      // A failed fetch keeps the old hash, so the next round repeats the same conditional request.
      co_await deps.errors->create_error(retrieve_error);
    } else {
      switch (fetched->kind) {
        case ConfigFetchResult::Kind::Updated: {
          auto stored = deps.restrictions->set_restrictions(fetched->config->global.restrictions);
          // A restriction failure is only logged; the configuration is still published and its
          // hash kept.
          if (!stored) {
            log::error(kConfigLogTarget, "Unable to set restrictions on global state", {{"error", stored.error().message()}});
          }
          config_hash = std::move(fetched->hash);
          if (!co_await publish(*sender, std::move(fetched->config))) co_return;
          break;
        }
        case ConfigFetchResult::Kind::NotModified:
          log::trace(kConfigLogTarget, "Config has not been updated, not sending new config to main thread.");
          break;
        case ConfigFetchResult::Kind::NoConfiguration:
          log::trace(kConfigLogTarget, "No configuration for agent.");
          // Dropping the hash makes the next request unconditional.
          config_hash.reset();
          if (!co_await publish(*sender, std::nullopt)) co_return;
          break;
      }
      // Any understood answer, NotModified included, clears the retrieve error.
      co_await deps.errors->clear_error(retrieve_error);
    }
    // Deadlines lie on the fixed grid start + tick × period, so slow fetches do not shift the
    // schedule. Tick 0's deadline is the start itself, so the second fetch follows the first at
    // once.
    co_await deps.clock->sleep_until(schedule_start + tick * deps.period);
  }
}

}  // namespace tarnwick::utils::config
