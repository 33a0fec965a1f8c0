// The persistent key-value store plugin: one StoreCollection per application, with the codec the
// program registers, reached through the handle (app.state<StoreCollection>()). Pending changes are
// written when the event loop ends.
#pragma once

#include <chrono>
#include <memory>

#include "desktop/shell/src/shell/builder.hpp"
#include "desktop/shell/src/shell/key_value_store.hpp"

namespace tarnwick_desktop::shell {

class StorePlugin final : public Plugin {
 public:
  explicit StorePlugin(StoreCodec codec, std::chrono::milliseconds save_delay = std::chrono::milliseconds(100))
      : codec_(std::move(codec)), save_delay_(save_delay) {}

  std::string_view name() const override { return "store"; }
  std::expected<std::optional<int>, std::string> initialize(const AppHandle& app) override;
  void on_exit(const AppHandle& app) override;

 private:
  StoreCodec codec_;
  std::chrono::milliseconds save_delay_;
};

// The application's stores; none when the plugin was not registered.
std::shared_ptr<StoreCollection> stores(const AppHandle& app);

}  // namespace tarnwick_desktop::shell
