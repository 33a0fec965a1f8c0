// Keeps the runtime's device configuration current: a background task that asks the backend every
// 30 s for the configuration, conditional on the hash of the one it received last, applies a new
// configuration's restrictions at once and hands the configuration (or its absence) to the main
// loop through a channel of one message.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/src/models/config/device_config.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/clock.hpp"
#include "runtime/src/utils/config/error_state_reporter.hpp"

namespace tarnwick::utils::config {

// The log target of the configuration's fetch, publication and use.
inline constexpr std::string_view kConfigLogTarget = "tarnwick::utils::config";

inline constexpr std::chrono::seconds config_fetch_period{30};

// The outcome of one conditional fetch.
struct ConfigFetchResult {
  enum class Kind { Updated, NotModified, NoConfiguration };
  Kind kind = Kind::NoConfiguration;
  std::string hash;                  // Updated: the reply's X-Config-Hash
  std::optional<DeviceConfig> config;  // Updated: the configuration

  static ConfigFetchResult updated(std::string hash, DeviceConfig config);
  static ConfigFetchResult not_modified();
  static ConfigFetchResult no_configuration();
};

// One conditional GET of the device configuration (the backend client's request). A result for
// every answer it understood, an error for everything else.
class ConfigFetcher {
 public:
  virtual ~ConfigFetcher() = default;
  virtual asio::awaitable<TarnwickResult<ConfigFetchResult>> get_config(
      const std::optional<std::string>& config_hash) = 0;
};

// Where a new configuration's restrictions take effect for the whole runtime (the global state).
class RestrictionStore {
 public:
  virtual ~RestrictionStore() = default;
  virtual TarnwickResult<void> set_restrictions(std::vector<Restriction> restrictions) = 0;
};

// A message: a configuration the agent has not had before, or none when the backend holds none.
using ConfigMessage = std::optional<DeviceConfig>;
using ConfigChannel = asio::experimental::concurrent_channel<void(asio::error_code, ConfigMessage)>;

// The main loop's end of the channel. Dropping it closes the channel, which ends the publisher
// that feeds it (a run of the main loop that has ended leaves no publisher behind).
class ConfigReceiver {
 public:
  explicit ConfigReceiver(std::shared_ptr<ConfigChannel> channel);
  ConfigReceiver(ConfigReceiver&&) noexcept = default;
  ConfigReceiver& operator=(ConfigReceiver&&) noexcept;
  ~ConfigReceiver();

  // The next message; fails (asio::system_error) only when the channel was closed.
  asio::awaitable<ConfigMessage> receive();
  // A message already waiting, without suspending.
  std::optional<ConfigMessage> try_receive();
  ConfigChannel& channel() { return *channel_; }

 private:
  std::shared_ptr<ConfigChannel> channel_;
};

struct ConfigPublisherDeps {
  std::shared_ptr<ConfigFetcher> fetcher;
  std::shared_ptr<RestrictionStore> restrictions;
  std::shared_ptr<ErrorStateReporter> errors;
  MonotonicClock* clock = &system_monotonic_clock();
  std::chrono::seconds period = config_fetch_period;
};

// Creates the channel (one message), starts the publisher on `executor` with its schedule starting
// now, and returns the receiving end at once, without waiting for a first fetch.
ConfigReceiver start_config_publisher(asio::any_io_executor executor, ConfigPublisherDeps deps);

// The task body. The first fetch runs at once; then one fetch per tick of the fixed schedule
// `schedule_start` + n x `deps.period` (30 s), whose first tick is already due and whose overdue ticks complete one
// after another. Returns when the channel is closed.
asio::awaitable<void> config_publisher(ConfigPublisherDeps deps, MonotonicClock::time_point schedule_start,
                                       std::shared_ptr<ConfigChannel> sender);

}  // namespace tarnwick::utils::config
