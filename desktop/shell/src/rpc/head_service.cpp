// HeadService::create and the front end's liveness announcement.
#include "desktop/shell/src/rpc/head_service.hpp"

#include "desktop/shell/src/utils/front_end_messenger/start_sending.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::rpc {
namespace {

constexpr const char* log_target = "tarnwick_desktop::rpc::head_service";

// Every announcement counts, not only the first: a reloaded page announces itself again, and the
// messenger's release is a latch that a repeated signal leaves unchanged.
void on_front_end_live(std::string_view) {
  tarnwick::log::info(log_target, "Front end is live");
  if (auto started = front_end_messenger::start_sending(); !started) {
    tarnwick::log::warn(log_target, "Failed to start front end messaging", {{"e", started.error()}});
  }
}

}  // namespace

HeadService HeadService::create(AppHandle app, asio::any_io_executor blocking) {
  app.listen_any("app-live", on_front_end_live);
  tarnwick::log::trace(log_target, "Listening for app-live message from front end");
  return HeadService(std::move(app), DebugLogsBuilder::create(std::move(blocking), &HeadService::debug_logs_archive));
}

}  // namespace tarnwick_desktop::rpc
