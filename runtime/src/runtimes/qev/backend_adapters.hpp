// The loop's device keys, global state and start instant, on the runtime's own implementations.
#pragma once

#include <optional>

#include "runtime/src/entity_uploader/uploader.hpp"
#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/runtimes/qev/runtime.hpp"
#include "runtime/src/runtimes/qev/services.hpp"
#include "runtime/src/utils/api/client.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick::runtimes::qev {

class RsaDeviceKeys final : public DeviceKeys {
 public:
  TarnwickResult<std::string> generate_private_key() override;
  TarnwickResult<std::string> public_key_pem(std::string_view private_key) override;
};

// The process-wide state (or a test's own cell); every set builds a fresh client from `environment`.
class ProcessGlobalState final : public GlobalStateCell {
 public:
  ProcessGlobalState(tarnwick::GlobalStateCell& cell, utils::api::ApiClientEnvironment environment)
      : cell_(cell), environment_(std::move(environment)) {}
  std::optional<GlobalStateValues> get() const override;
  void set(GlobalStateValues values) override;

 private:
  tarnwick::GlobalStateCell& cell_;
  utils::api::ApiClientEnvironment environment_;
};

class ProcessRuntimeStart final : public RuntimeStartInstant {
 public:
  explicit ProcessRuntimeStart(const utils::MonotonicClock& clock = utils::system_monotonic_clock())
      : clock_(clock) {}
  void set_once() override;

 private:
  const utils::MonotonicClock& clock_;
};

// The process-wide entity uploader, started on the first start() with `ports`.
class ProcessEntityUploads final : public EntityUploads {
 public:
  explicit ProcessEntityUploads(entity_uploader::UploaderPorts ports) : ports_(std::move(ports)) {}
  void start(asio::any_io_executor executor) override;
  void send_event(std::string json) override;
  void spawn_on_demand_retrieval(std::uint64_t moment, std::function<void()> finished) override;

 private:
  entity_uploader::UploaderPorts ports_;
  std::optional<asio::any_io_executor> executor_;
};

}  // namespace tarnwick::runtimes::qev
