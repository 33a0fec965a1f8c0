// Connects the configuration publisher to the backend client and the global state: each fetch is
// one get_config call (with the development folder's manifest in place of the backend's, when one
// is set), and a new configuration's restrictions go to the process-wide state.
#pragma once

#include <optional>
#include <string>

#include "runtime/src/utils/config/config_publisher.hpp"

namespace tarnwick::runtimes::adapters {

class ApiConfigFetcher final : public utils::config::ConfigFetcher {
 public:
  explicit ApiConfigFetcher(std::optional<std::string> dev_procedure_scripts_folder = std::nullopt);
  asio::awaitable<TarnwickResult<utils::config::ConfigFetchResult>> get_config(
      const std::optional<std::string>& config_hash) override;

 private:
  std::optional<std::string> dev_folder_;
};

class GlobalStateRestrictionStore final : public utils::config::RestrictionStore {
 public:
  TarnwickResult<void> set_restrictions(std::vector<Restriction> restrictions) override;
};

}  // namespace tarnwick::runtimes::adapters
