/*
 * Turns each configuration fetch into one get_config call, maps the reply's variant onto
 * ConfigFetchResult, and passes restrictions straight to GlobalState.
 */
#include "runtime/src/runtimes/adapters/config_adapters.hpp"

#include <type_traits>
#include <variant>

#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/procedure/development.hpp"
#include "runtime/src/utils/api/get_config.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::runtimes::adapters {

ApiConfigFetcher::ApiConfigFetcher(std::optional<std::string> dev_procedure_scripts_folder)
    : dev_folder_(std::move(dev_procedure_scripts_folder)) {}

asio::awaitable<TarnwickResult<utils::config::ConfigFetchResult>> ApiConfigFetcher::get_config(
    const std::optional<std::string>& config_hash) {
  using utils::config::ConfigFetchResult;
  utils::api::LocalManifest local;
  if (dev_folder_) {
    // The lambda holds its own copy of the folder and reads the manifest only when it is called; a
    // read failure is logged and gives nullopt instead of failing the fetch.
    local = [folder = dev_folder_]() -> std::optional<std::vector<ProcedureVersion>> {
      auto manifest = procedure::local_procedure_manifest(folder);
      if (!manifest) {
        log::warn("tarnwick::runtimes::adapters", "Could not read the local procedure manifest");
        return std::nullopt;
      }
      return std::move(*manifest);
    };
  }
  // The hash is copied so get_config owns it, rather than holding the caller's reference across
  // the suspension.
  std::optional<std::string> hash = config_hash;
  auto fetch = utils::api::get_config(std::move(hash), std::move(local));
  auto result = co_await std::move(fetch);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::visit(
      [](auto&& r) -> ConfigFetchResult {
        using T = std::decay_t<decltype(r)>;
        // Any alternative other than ConfigUpdated and ConfigNotModified maps to no_configuration.
        if constexpr (std::is_same_v<T, utils::api::ConfigUpdated>)
          return ConfigFetchResult::updated(std::move(r.hash), std::move(r.config));
        else if constexpr (std::is_same_v<T, utils::api::ConfigNotModified>)
          return ConfigFetchResult::not_modified();
        else
          return ConfigFetchResult::no_configuration();
      },
      std::move(*result));
}

TarnwickResult<void> GlobalStateRestrictionStore::set_restrictions(std::vector<Restriction> restrictions) {
  return GlobalState::set_restrictions(std::move(restrictions));
}

}  // namespace tarnwick::runtimes::adapters
