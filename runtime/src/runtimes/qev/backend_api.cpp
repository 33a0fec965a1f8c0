/*
 * Implements BackendApi over the runtime's HTTP client. Unsigned GETs use a client built per call,
 * signed JSON POSTs go through the global state, and plain JSON POSTs use the environment's pool,
 * CA file and time-out. Script, SSID and device-state calls are thin wrappers. Every HTTP answer
 * is reduced to its status plus either the body text or the reason the body could not be read.
 */
#include "runtime/src/runtimes/qev/backend_api.hpp"

#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/utils/api/get_script.hpp"
#include "runtime/src/utils/api/post_ssid.hpp"
#include "runtime/src/utils/api/put_device_state_request.hpp"
#include "runtime/src/utils/api/utils.hpp"
#include "runtime/src/utils/json_value.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace tarnwick::runtimes::qev {

namespace api = utils::api;

namespace {

// The status is kept even when the body cannot be read. In that case body is empty and body_error
// holds the reader's message, so callers can tell an unreadable body from a readable empty one.
HttpReply reply_of(const api::HttpResponse& response) {
  auto text = response.text();
  if (!text) return HttpReply{.status = response.status, .body = std::nullopt, .body_error = text.error().message};
  return HttpReply{.status = response.status, .body = std::move(*text), .body_error = {}};
}

}  // namespace

ApiBackend::ApiBackend(asio::any_io_executor runtime_executor, api::ApiClientEnvironment environment)
    : runtime_executor_(std::move(runtime_executor)), environment_(std::move(environment)) {}

asio::awaitable<std::expected<HttpReply, ForeignError>> ApiBackend::get_unsigned(std::string gateway_url,
                                                                                std::string url) {
  // Built from the gateway URL and the stored environment on each call; this client is used for
  // this single request only.
  auto client = api::build_client(std::move(gateway_url), environment_);
  // Each awaitable is named before co_await (GCC 12 mishandles temporaries inside co_await).
  api::HttpRequest request{.method = "GET", .url = std::move(url), .headers = {}, .query = {}, .body = {}};
  auto send = client->send(std::move(request));
  auto outcome = co_await std::move(send);
  // Only transport failures become a ForeignError here; an HTTP error status is returned as a
  // normal reply for the caller to judge.
  if (!outcome) co_return std::unexpected(outcome.error().to_foreign());
  co_return reply_of(*outcome);
}

asio::awaitable<TarnwickResult<HttpReply>> ApiBackend::post_signed_json(
    std::string url, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  auto state = GlobalState::get();
  if (!state) co_return std::unexpected(state.error());
  // Only the part after the gateway URL is signed, so the URL must start with it. For example,
  // gateway G and URL G + "/sensor/x" give the path "/sensor/x".
  if (!url.starts_with(state->sensor_gateway_url))
    co_return std::unexpected(TarnwickError::invalid_argument_error("Signed request URL is not under the gateway URL"));
  // Safe to take because the prefix check above guarantees that the URL is at least as long as the
  // gateway URL.
  std::string path = url.substr(state->sensor_gateway_url.size());
  std::vector<api::HttpHeader> extra;
  // Header pairs are moved into the client's header type, in the order they were given.
  for (auto& [name, value] : headers) extra.push_back({std::move(name), std::move(value)});
  auto post = api::post_signed_json(*state, std::move(path), std::move(extra), std::move(body));
  auto outcome = co_await std::move(post);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return reply_of(*outcome);
}

asio::awaitable<std::expected<HttpReply, ForeignError>> ApiBackend::post_plain_json(std::string url,
                                                                                   std::string body) {
  api::HttpRequest request{
      .method = "POST", .url = std::move(url), .headers = {}, .query = {}, .body = std::move(body)};
  // The body is not checked or re-encoded here; only the content type is added.
  request.set_header("Content-Type", "application/json");
  // The API client's total time-out: a provisioning request whose answer is lost fails like any
  // other backend request instead of holding the runtime for good.
  const api::PlainClientOptions options{.blocking_pool = environment_.blocking_pool,
                                        .extra_ca_file = environment_.extra_ca_file,
                                        .total_timeout = environment_.total_timeout};
  // Unlike get_unsigned, no gateway client is built; send_plain takes the URL and the options
  // directly.
  auto send = api::send_plain(std::move(request), options);
  auto outcome = co_await std::move(send);
  // As with GETs, only send failures are errors; the status of any answer is left to the caller.
  if (!outcome) co_return std::unexpected(outcome.error().to_foreign());
  co_return reply_of(*outcome);
}

asio::awaitable<TarnwickResult<std::string>> ApiBackend::get_script(std::string name, std::string version) {
  auto fetch = api::get_script(std::move(name), std::move(version));
  co_return co_await std::move(fetch);
}

asio::awaitable<TarnwickResult<void>> ApiBackend::post_ssid(std::string ssid) {
  auto post = api::post_ssid(std::move(ssid));
  // Any success value of the SSID call is dropped; only success or the error is reported.
  auto posted = co_await std::move(post);
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  co_return TarnwickResult<void>{};
}

void ApiBackend::spawn_put_device_state(DeviceStatus status) {
  // Any status other than WaitConfig is reported as RunTest, and the report runs detached without
  // returning a result.
  api::spawn_put_device_state(runtime_executor_, status == DeviceStatus::WaitConfig ? api::DeviceStatus::WaitConfig
                                                                                    : api::DeviceStatus::RunTest);
}

}  // namespace tarnwick::runtimes::qev
