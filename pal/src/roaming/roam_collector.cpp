#include "pal/src/roaming/roam_tracking.hpp"

#include "runtime/src/utils/log.hpp"

namespace pal::roaming {

asio::awaitable<void> collect_network_events(RoamEventReceiver events, std::shared_ptr<RoamEventStore> store) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      // The tracker holds the sender for the life of the process: a closed channel means it
      // ended, and an empty answer that this task was cancelled.
      if (event.error().kind != windows_wrappers::RecvError::Kind::Lagged) co_return;
      tarnwick::log::error("pal::roaming", "Error while receiving network event", {{"error", event.error().text()}});
      continue;
    }
    store->append(std::move(*event));
  }
}

}  // namespace pal::roaming
