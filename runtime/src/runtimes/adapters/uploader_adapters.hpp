// Connects the entity uploader's ports to their real peers: entity batches through the global
// state's backend client, the UNABLE_TO_UPLOAD_RESULTS state and the capture secret through Head,
// captures from Pal, and the agent's version and resource figures for its own events.
#pragma once

#include <memory>

#include "runtime/src/entity_uploader/events.hpp"
#include "runtime/src/entity_uploader/uploader.hpp"

namespace tarnwick::runtimes::adapters {

class BackendEntityBatchPoster final : public entity_uploader::EntityBatchPoster {
 public:
  asio::awaitable<utils::api::BatchOutcome> post_entity(
      const std::vector<entity_uploader::QueuedEntity>& batch) override;
};

// The interface is the one Pal reports as connected (its name only).
class PalPcapSource final : public entity_uploader::PcapSource {
 public:
  asio::awaitable<TarnwickResult<std::optional<std::string>>> connected_interface_name() override;
  asio::awaitable<TarnwickResult<std::optional<std::string>>> get_pcap_between(std::int64_t start, std::int64_t end,
                                                                              std::string interface_name) override;
};

class HeadAppActivitySource final : public entity_uploader::events::AppActivitySource {
 public:
  asio::awaitable<TarnwickResult<entity_uploader::events::AppResourceUtilization>> get_app_activity() override;
};

// The global state's version and commit hash.
entity_uploader::events::VersionSource global_state_version_source();

// The uploader's ports over the process-wide global state, Head and Pal.
entity_uploader::UploaderPorts runtime_uploader_ports();

}  // namespace tarnwick::runtimes::adapters
