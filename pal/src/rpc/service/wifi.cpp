// The Wi-Fi handlers: the Wi-Fi context, the association check and the roam events (the AP scan
// has a file of its own).
#include <asio/this_coro.hpp>

#include "pal/src/platform/platform.hpp"
#include "pal/src/roaming/roam_event_store.hpp"
#include "pal/src/roaming/roam_tracking.hpp"
#include "pal/src/rpc/service/pal_service.hpp"
#include "pal/src/wifi_association/wifi_association.hpp"
#include "pal/src/wifi_context/get_wifi_context.hpp"
#include "pal/src/wifi_context/wifi_context_rpc.hpp"
#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::rpc::service {

// The Wi-Fi context is read on the blocking pool. A failure ends the call as Unknown with the
// error's message and writes no log line. An empty result gives a reply with wifi_context unset.
asio::awaitable<Response<tarnwick::GetWifiContextResponse>> PalService::get_wifi_context(Request<Empty>) const {
  const auto platform = pal::platform();
  auto context = co_await tarnwick::utils::run_blocking(blocking(), [&] { return wifi_context::get_wifi_context(*platform); });
  if (!context) co_return std::unexpected(status_from_error_text(context.error().message()));
  tarnwick::GetWifiContextResponse reply;
  if (*context) *reply.mutable_wifi_context() = wifi_context::wifi_context_to_rpc(std::move(**context));
  co_return reply;
}

// The interface name is copied out of the request before the blocking check, which uses the
// platform's interfaces and MAC address override. An error ends as Unknown with its display text.
// On success, the association status goes into result as its wire text.
asio::awaitable<Response<tarnwick::AssociationResponse>> PalService::check_wifi_association(
    Request<tarnwick::AssociationRequest> request) const {
  tarnwick::log::trace(kTarget, "Received Check Wifi Associtaion request: " + request_debug_text(request));
  const auto platform = pal::platform();
  const std::string interface = request.message.interface();
  auto status = co_await tarnwick::utils::run_blocking(blocking(), [&] {
    return wifi_association::check_wifi_association(*platform->interfaces, platform->settings.mac_address_override, interface);
  });
  if (!status) co_return std::unexpected(status_from_error_text(status.error().display()));
  tarnwick::AssociationResponse reply;
  reply.set_result(std::string(wifi_association::wire_text(*status)));
  co_return reply;
}

// When no roam store is set, the call starts tracking on this coroutine's executor. A failure to
// start is only logged at ERROR, and the call still succeeds. In every branch the reply carries
// whatever take_roam_events hands back at that moment.
asio::awaitable<Response<tarnwick::RoamEvents::Response>> PalService::get_roam_events(Request<Empty>) const {
  tarnwick::log::trace(kTarget, "Received Get Roam Events request");
  if (!roaming::roam_store_is_set()) {
    tarnwick::log::trace(kTarget, "Tracking has not started, trying to start tracking");
    // The tracker and the collector run on the handlers' executor for the rest of the process.
    auto started = roaming::start_roam_tracking(co_await asio::this_coro::executor);
    if (started) {
      tarnwick::log::trace(kTarget, "Started tracking roam events");
    } else {
      tarnwick::log::error(kTarget, "Failed to start roam event tracking", {{"error", started.error().display()}});
    }
  } else {
    tarnwick::log::trace(kTarget, "Tracking has started, getting events");
  }
  tarnwick::RoamEvents::Response reply;
  for (auto& event : roaming::take_roam_events()) *reply.add_events() = std::move(event);
  co_return reply;
}

// The request's events are moved out of its repeated field into a vector and passed to
// preserve_roam_events. The call ends with Empty on every path.
asio::awaitable<Response<Empty>> PalService::preserve_roam_events(Request<tarnwick::PreserveRequest> request) const {
  tarnwick::log::info(kTarget, "Received Preserve Roam Events request");
  std::vector<tarnwick::RoamEvent> events(std::make_move_iterator(request.message.mutable_events()->begin()),
                                          std::make_move_iterator(request.message.mutable_events()->end()));
  roaming::preserve_roam_events(std::move(events));
  co_return Empty();
}

}  // namespace pal::rpc::service
