/*
 * Gives the handle the program's store codec at start-up and flushes pending store changes when
 * the event loop ends.
 */
#include "desktop/shell/src/shell/store_plugin.hpp"

#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::shell {

std::expected<std::optional<int>, std::string> StorePlugin::initialize(const AppHandle& app) {
  app.set_store_codec(codec_);
  return std::nullopt;
}

void StorePlugin::on_exit(const AppHandle& app) {
  // A failed save is only logged; exit goes on regardless.
  if (auto flushed = app.flush_stores(); !flushed) {
    tarnwick::log::error("tarnwick_desktop::shell::store", "Failed to save a store at exit", {{"e", flushed.error()}});
  }
}

}  // namespace tarnwick_desktop::shell
