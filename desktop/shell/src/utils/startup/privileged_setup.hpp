// The start-up steps that need the privileged service: loading (or creating) the settings store's
// key, then migrating legacy state into the vault. The service may be down or slow when the program
// starts (it may be starting too), so the steps run in the background and are tried again after a
// back-off (1 s, doubling, at most 60 s) until both have succeeded, while the program runs degraded:
// the front end shows VORNHELM_NOT_INSTALLED from the first failure until both steps are done.
// Whoever needs the vault's state (the runtime launcher's first device look-up) waits for
// `on_ready`.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>

#include "runtime/src/utils/backoff_entry.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick_desktop::utils::startup {

inline constexpr std::int32_t kVornhelmNotInstalled = 8;

struct PrivilegedSteps {
  std::function<std::expected<void, std::string>()> init_store_key;
  std::function<std::expected<void, std::string>()> migrate;
};

// The front-end notices and the gate; the program's send the runtime error 8 and its resolution.
struct PrivilegedSetupHooks {
  std::function<void()> degraded;
  std::function<void()> recovered;
  std::function<void()> on_ready;
};

inline tarnwick::utils::BackoffPolicy privileged_retry_policy() {
  return {std::chrono::seconds(1), 2.0, std::chrono::seconds(60)};
}

// Runs the steps in order, each blocking call on `blocking`; a step that succeeded is not run again.
// Ends once both succeeded (after `recovered`, when `degraded` was called, and `on_ready`), or when
// cancelled.
asio::awaitable<void> run_privileged_setup(PrivilegedSteps steps, PrivilegedSetupHooks hooks,
                                           asio::any_io_executor blocking, tarnwick::utils::MonotonicClock& clock,
                                           tarnwick::utils::BackoffPolicy policy = privileged_retry_policy());

}  // namespace tarnwick_desktop::utils::startup
