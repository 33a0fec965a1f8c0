/*
 * Reports the device's status to the backend with a signed PUT, and offers a fire-and-forget
 * launcher for it. put_device_state_request builds the body from wire_text, signs it over the path
 * it appends to the gateway URL, and maps any 2xx answer to success. spawn_put_device_state runs
 * that coroutine detached.
 */
#include "runtime/src/utils/api/put_device_state_request.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/utils/api/utils.hpp"

namespace tarnwick::utils::api {

std::string_view wire_text(DeviceStatus status) {
  // Only WaitConfig yields "wait_config"; every other value, RunTest included, yields "run_test".
  return status == DeviceStatus::WaitConfig ? "wait_config" : "run_test";
}

asio::awaitable<TarnwickResult<void>> put_device_state_request(DeviceStatus status) {
  auto state = GlobalState::get();
  if (!state) co_return std::unexpected(state.error());
  const json::Value body = {{"status_code", std::string(wire_text(status))}};
  const std::string path = "/device/" + state->device_uid.to_string() + "/status";
  HttpRequest request{.method = "PUT", .url = state->sensor_gateway_url + path, .headers = {}, .query = {},
                      .body = json::to_text(body)};
  request.set_header("Content-Type", "application/json");
  auto signed_request = sign_request(*state, std::move(request), "PUT", path, body);
  if (!signed_request) co_return std::unexpected(signed_request.error());
  auto outcome = co_await state->api_client->send(std::move(*signed_request));
  if (!outcome) co_return std::unexpected(outcome.error().to_request_sending_error());
  // Any 2xx counts as done, and its body is never read. Other statuses return the body text as the
  // server's error, or UnhandledApiError when the body cannot be read.
  if (outcome->status >= 200 && outcome->status <= 299) co_return TarnwickResult<void>{};
  auto text = outcome->text();
  if (!text) co_return std::unexpected(TarnwickError::unhandled_api_error(text.error().to_foreign()));
  co_return std::unexpected(TarnwickError::error_response_from_server(*text));
}

void spawn_put_device_state(asio::any_io_executor executor, DeviceStatus status) {
  // status is captured by value because the coroutine runs after this function has returned. The
  // (void) discards the result, so a failure leaves no trace.
  asio::co_spawn(
      executor,
      [status]() -> asio::awaitable<void> { (void)co_await put_device_state_request(status); },
      asio::detached);
}

}  // namespace tarnwick::utils::api
