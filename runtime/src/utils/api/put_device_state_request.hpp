// The device status report: a signed PUT of {"status_code":"wait_config"|"run_test"} to
// "/device/<uid>/status". Best effort: the spawned form runs detached and its outcome is dropped.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <string_view>

#include "runtime/src/models/tarnwick_error.hpp"

namespace tarnwick::utils::api {

enum class DeviceStatus { WaitConfig, RunTest };
std::string_view wire_text(DeviceStatus status);  // "wait_config", "run_test"

asio::awaitable<TarnwickResult<void>> put_device_state_request(DeviceStatus status);
// Starts the report on `executor` and returns at once; nobody learns its outcome.
void spawn_put_device_state(asio::any_io_executor executor, DeviceStatus status);

}  // namespace tarnwick::utils::api
