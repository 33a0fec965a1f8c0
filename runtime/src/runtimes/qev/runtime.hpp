// The runtime's main loop: each pass connects to the local Pal and Head services, checks network,
// clock and gateway, configures the runtime, starts the background tasks and then runs test cycles
// until a global trade restriction sends it round again.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "runtime/src/models/fernet.hpp"
#include "runtime/src/runtimes/qev/configure_runtime.hpp"
#include "runtime/src/runtimes/qev/packet_capture.hpp"
#include "runtime/src/runtimes/qev/services.hpp"
#include "runtime/src/runtimes/qev/test_cycle.hpp"
#include "runtime/src/runtimes/runtime_params.hpp"
#include "runtime/src/utils/clock.hpp"
#include "runtime/src/utils/identity/zeruz_identity.hpp"

namespace tarnwick::runtimes::qev {

// The process-wide RPC channel to the local Pal/Head server.
class RpcChannelCell {
 public:
  virtual ~RpcChannelCell() = default;
  // Connects to 127.0.0.1:`port` with the server's bearer token (4 attempts); RpcConnectionFailure
  // when none succeeds. The first channel that connects in the process is kept; a later one is
  // dropped and the kept one stays in use.
  virtual asio::awaitable<TarnwickResult<void>> connect(std::uint16_t port, const std::string& rpc_token) = 0;
};

// The instant uptime-based limits count from.
class RuntimeStartInstant {
 public:
  virtual ~RuntimeStartInstant() = default;
  // Sets the instant when it is not set yet in this process; later calls change nothing.
  virtual void set_once() = 0;
};

// Everything the loop uses, plus the little state that must outlive one call of runtime_main
// (the launcher calls it again after it returns): the owner keeps one of these for the process.
struct RuntimeEnvironment {
  DesktopStates& states;
  DeviceVault& vault;
  NetworkFacts& network;
  PacketCaptureControl& capture;
  EntityUploads& uploads;
  BackendApi& backend;
  DeviceKeys& keys;
  GlobalStateCell& global_state;
  ClockCheck& clock_check;
  ServiceStates& service_states;
  ProcedureRuns& runner;
  LogUploads& logs;
  ConfigPublishing& publisher;
  RpcChannelCell& rpc;
  RuntimeStartInstant& start_instant;
  const utils::os::IdentitySources& identity;
  utils::MonotonicClock& monotonic_clock;
  const utils::WallClock& wall_clock;
  utils::RandomSource& random;
  models::fernet::Clock token_clock = models::fernet::system_clock_seconds;

  // Process-wide: on-demand retrievals still running, and whether the uploader was started.
  std::shared_ptr<OnDemandRetrievals> retrievals = std::make_shared<OnDemandRetrievals>();
  bool uploader_started = false;
};

inline constexpr std::chrono::seconds kPassRestartDelay{5};
inline constexpr std::chrono::seconds kTradeRestrictionSleep{60};
inline constexpr std::chrono::seconds kConfigPublisherInterval{30};
// After an unreadable MAC address the next passes wait longer, doubling up to the ceiling.
inline constexpr std::chrono::seconds kMacBackoffFirst{30};
inline constexpr std::chrono::seconds kMacBackoffCeiling{600};

// Never returns while the runtime works; returns only with the error that ended it. Cancelling the
// awaiting operation stops it at its next wait.
asio::awaitable<TarnwickResult<void>> runtime_main(RuntimeParams params, RuntimeEnvironment& env);

}  // namespace tarnwick::runtimes::qev
