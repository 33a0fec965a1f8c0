// The single-instance plugin: while the application is built it takes the per-user lock, or hands
// this start over to the instance that holds it and ends the process with status 0 before anything
// else runs. The holder hears later starts through `on_second_start`, on the program's executor.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/src/shell/builder.hpp"
#include "desktop/shell/src/shell/single_instance.hpp"

namespace tarnwick_desktop::shell {

class SingleInstancePlugin final : public Plugin {
 public:
  using OnSecondStart = std::function<void(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

  SingleInstancePlugin(SingleInstanceSettings settings, OnSecondStart on_second_start)
      : settings_(std::move(settings)), on_second_start_(std::move(on_second_start)) {}

  std::string_view name() const override { return "single-instance"; }
  std::expected<std::optional<int>, std::string> initialize(const AppHandle& app) override;

 private:
  SingleInstanceSettings settings_;
  OnSecondStart on_second_start_;
  std::optional<SingleInstance> held_;
};

}  // namespace tarnwick_desktop::shell
