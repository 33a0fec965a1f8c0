/*
 * Backs the loop's service interfaces with the runtime's own pieces: RSA key helpers, a global
 * state cell, the process runtime-start setter and the process-wide entity uploader.
 * ProcessEntityUploads starts the uploader once, with the ports it was built with. On-demand
 * capture retrieval runs only after start and while an uploader instance exists.
 */
#include "runtime/src/runtimes/qev/backend_adapters.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "runtime/src/runtimes/runtime_uptime.hpp"
#include "runtime/src/utils/api/key_pair.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace tarnwick::runtimes::qev {

namespace eu = entity_uploader;

TarnwickResult<std::string> RsaDeviceKeys::generate_private_key() { return utils::api::generate_private_key(); }

TarnwickResult<std::string> RsaDeviceKeys::public_key_pem(std::string_view private_key) {
  return utils::api::public_key_pem(private_key);
}

// Returns nullopt while the cell holds no state; otherwise it copies the six fields out one by
// one.
std::optional<GlobalStateValues> ProcessGlobalState::get() const {
  auto state = cell_.get();
  if (!state) return std::nullopt;
  return GlobalStateValues{.private_key = state->private_key,
                           .sensor_gateway_url = state->sensor_gateway_url,
                           .version = state->version,
                           .commit_hash = state->commit_hash,
                           .customer_uid = state->customer_uid,
                           .device_uid = state->device_uid};
}

void ProcessGlobalState::set(GlobalStateValues values) {
  // The strings are moved and the two UIDs copied; init receives the stored environment on every
  // set, not only the first.
  cell_.init(GlobalState::Input{.private_key = std::move(values.private_key),
                                .sensor_gateway_url = std::move(values.sensor_gateway_url),
                                .version = std::move(values.version),
                                .commit_hash = std::move(values.commit_hash),
                                .customer_uid = values.customer_uid,
                                .device_uid = values.device_uid},
             environment_);
}

void ProcessRuntimeStart::set_once() { set_runtime_start(clock_); }

void ProcessEntityUploads::start(asio::any_io_executor executor) {
  // Only the first start takes effect; later calls are ignored even with another executor, so the
  // uploader is never started twice with these ports.
  if (executor_) return;
  executor_ = executor;
  eu::EntityUploader::start(std::move(executor), ports_);
}

void ProcessEntityUploads::send_event(std::string json) {
  // Events go to the process sink whether or not start has run here.
  eu::EntityUploader::process_sink().send_entity(eu::EntityType::Event, std::move(json));
}

void ProcessEntityUploads::spawn_on_demand_retrieval(std::uint64_t moment, std::function<void()> finished) {
  // Wrapped first so that CaptureDone owns the callback on both the early return and the retrieval
  // path.
  eu::CaptureDone done(std::move(finished));
  auto uploader = eu::EntityUploader::instance();
  if (!uploader || !executor_) return;  // nothing to retrieve with: `done` reports the end now
  // No interface name is given, and the retrieval is marked OnDemand at `moment`.
  uploader->spawn_pcap_retrieval(std::nullopt, moment, eu::PcapUploadType::OnDemand, std::move(done));
}

}  // namespace tarnwick::runtimes::qev
