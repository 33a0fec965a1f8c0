/*
 * Retries the two privileged start-up steps with a back-off until both succeed, and calls the
 * front-end hooks on the first failure and on recovery. The flags remember which steps have
 * succeeded, so a later round skips them, and migration runs only once the key is loaded. Each
 * step blocks on the `blocking` executor while this coroutine waits.
 */
#include "desktop/shell/src/utils/startup/privileged_setup.hpp"

#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::utils::startup {
namespace {

constexpr std::string_view privileged_setup_log_target = "tarnwick_desktop::utils::startup";

}  // namespace

asio::awaitable<void> run_privileged_setup(PrivilegedSteps steps, PrivilegedSetupHooks hooks,
                                           asio::any_io_executor blocking, tarnwick::utils::MonotonicClock& clock,
                                           tarnwick::utils::BackoffPolicy policy) {
  tarnwick::utils::BackoffEntry backoff(policy, clock);
  bool key_loaded = false;
  bool migrated = false;
  bool showing_degraded = false;
  for (;;) {
    std::string failure;
    std::string_view step;
    if (!key_loaded) {
      // The step is copied so that `steps` still holds a callable for the next round; run_blocking
      // receives the moved copy.
      auto init = steps.init_store_key;
      auto loaded = co_await tarnwick::utils::run_blocking(blocking, std::move(init));
      if (loaded) {
        key_loaded = true;
      } else {
        failure = loaded.error();
        step = "store encryption key";
      }
    }
    if (key_loaded && !migrated) {
      auto migrate = steps.migrate;
      auto done = co_await tarnwick::utils::run_blocking(blocking, std::move(migrate));
      if (done) {
        migrated = true;
      } else {
        failure = done.error();
        step = "state migration";
      }
    }
    if (key_loaded && migrated) break;

    // Each failed round counts as a failed request, so the delay before the next round grows by
    // the policy's factor up to its maximum.
    backoff.inform_of_request(false);
    // degraded fires once, on the first failed round, not on every retry.
    if (!showing_degraded) {
      showing_degraded = true;
      if (hooks.degraded) hooks.degraded();
    }
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(backoff.time_until_release());
    tarnwick::log::warn(privileged_setup_log_target, "Privileged service not ready, running degraded",
                        {{"step", std::string(step)}, {"e", failure}, {"retry_in_ms", std::to_string(delay.count())}});
    co_await clock.sleep_until(backoff.release_time());
  }
  if (showing_degraded) {
    tarnwick::log::info(privileged_setup_log_target, "Privileged service reached, set-up complete");
    if (hooks.recovered) hooks.recovered();
  }
  if (hooks.on_ready) hooks.on_ready();
}

}  // namespace tarnwick_desktop::utils::startup
