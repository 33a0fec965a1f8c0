// The persistent key-value store plugin: registers the program's codec for the handle's stores
// (app.open_store) and writes pending changes when the event loop ends.
#pragma once

#include <memory>

#include "desktop/shell/src/shell/builder.hpp"
#include "desktop/shell/src/shell/key_value_store.hpp"

namespace tarnwick_desktop::shell {

class StorePlugin final : public Plugin {
 public:
  explicit StorePlugin(StoreCodec codec) : codec_(std::move(codec)) {}

  std::string_view name() const override { return "store"; }
  std::expected<std::optional<int>, std::string> initialize(const AppHandle& app) override;
  void on_exit(const AppHandle& app) override;

 private:
  StoreCodec codec_;
};

}  // namespace tarnwick_desktop::shell
