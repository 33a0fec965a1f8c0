/*
 * Takes the per-user lock while the application is built, or hands this start to the holder and
 * returns 0 so the process ends.
 */
#include "desktop/shell/src/shell/single_instance_plugin.hpp"

namespace tarnwick_desktop::shell {

std::expected<std::optional<int>, std::string> SingleInstancePlugin::initialize(const AppHandle& app) {
  auto acquired = SingleInstance::acquire(settings_, current_start());
  if (!acquired) return std::unexpected(acquired.error());
  if (!*acquired) return 0;  // handed over to the running instance
  held_ = std::move(**acquired);
  // A copy, so the callback captures no pointer back into this plugin.
  auto on_second_start = on_second_start_;
  held_->serve(app.executor(), [app, on_second_start](StartRequest start) {
    if (on_second_start) on_second_start(app, start.args, start.cwd);
  });
  return std::nullopt;
}

}  // namespace tarnwick_desktop::shell
