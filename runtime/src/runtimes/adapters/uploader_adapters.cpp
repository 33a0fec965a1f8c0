/*
 * Implements the entity uploader's ports. Batches are posted through a transport over the global
 * state, the capture interface and captures come from OS calls, app activity comes from an RPC,
 * and the version and commit hash come from GlobalState. runtime_uploader_ports bundles the
 * poster, error display, capture source and capture uploader as shared objects. The activity and
 * version sources are built separately by their callers.
 */
#include "runtime/src/runtimes/adapters/uploader_adapters.hpp"

#include "runtime/src/entity_uploader/desktop_ports.hpp"
#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/utils/api/pcap_upload.hpp"
#include "runtime/src/utils/api/post_entity.hpp"
#include "runtime/src/utils/os/pal_calls.hpp"
#include "runtime/src/utils/rpc/app_activity.hpp"

namespace tarnwick::runtimes::adapters {

asio::awaitable<utils::api::BatchOutcome> BackendEntityBatchPoster::post_entity(
    const std::vector<entity_uploader::QueuedEntity>& batch) {
  // A new transport is built for every batch; nothing is kept between posts.
  utils::api::GlobalStateEntityTransport transport;
  auto post = utils::api::post_entity(transport, batch);
  co_return co_await std::move(post);
}

asio::awaitable<TarnwickResult<std::optional<std::string>>> PalPcapSource::connected_interface_name() {
  auto lookup = utils::os::get_network_interface();
  auto interface = co_await std::move(lookup);
  // Three outcomes: a lookup error is passed up, no connected interface gives an empty optional,
  // and otherwise only the interface's name is kept.
  if (!interface) co_return std::unexpected(std::move(interface.error()));
  if (!interface->has_value()) co_return std::optional<std::string>();
  co_return std::optional<std::string>((*interface)->name());
}

asio::awaitable<TarnwickResult<std::optional<std::string>>> PalPcapSource::get_pcap_between(
    std::int64_t start, std::int64_t end, std::string interface_name) {
  // The start and end instants and the interface name go to the OS call unchanged, and its result
  // is returned as it is.
  auto call = utils::os::get_pcap_between(start, end, std::move(interface_name));
  co_return co_await std::move(call);
}

asio::awaitable<TarnwickResult<entity_uploader::events::AppResourceUtilization>>
HeadAppActivitySource::get_app_activity() {
  auto call = utils::rpc::get_app_activity();
  co_return co_await std::move(call);
}

entity_uploader::events::VersionSource global_state_version_source() {
  // The returned callable reads GlobalState on every call, so it reports the state at that moment,
  // not when the source was built.
  return []() -> TarnwickResult<entity_uploader::events::AppVersionInformation> {
    auto state = GlobalState::get();
    if (!state) return std::unexpected(std::move(state.error()));
    return entity_uploader::events::AppVersionInformation{state->version, state->commit_hash};
  };
}

entity_uploader::UploaderPorts runtime_uploader_ports() {
  entity_uploader::UploaderPorts ports;
  ports.poster = std::make_shared<BackendEntityBatchPoster>();
  ports.error_display = std::make_shared<entity_uploader::HeadUploadErrorDisplay>();
  ports.pcap_source = std::make_shared<PalPcapSource>();
  // The capture uploader gets its own HeadSecretWriter; no object is shared between these four
  // ports.
  ports.pcap_uploader =
      std::make_shared<utils::api::BackendPcapUploader>(std::make_shared<entity_uploader::HeadSecretWriter>());
  return ports;
}

}  // namespace tarnwick::runtimes::adapters
