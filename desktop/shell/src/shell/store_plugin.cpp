#include "desktop/shell/src/shell/store_plugin.hpp"

#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::shell {

std::expected<std::optional<int>, std::string> StorePlugin::initialize(const AppHandle& app) {
  app.manage(std::make_shared<StoreCollection>(codec_, save_delay_));
  return std::nullopt;
}

void StorePlugin::on_exit(const AppHandle& app) {
  if (auto collection = stores(app)) {
    if (auto flushed = collection->flush_all(); !flushed) {
      tarnwick::log::error("tarnwick_desktop::shell::store", "Failed to save a store at exit", {{"e", flushed.error()}});
    }
  }
}

std::shared_ptr<StoreCollection> stores(const AppHandle& app) { return app.state<StoreCollection>(); }

}  // namespace tarnwick_desktop::shell
