// The backend HTTP client: one per device gateway URL, shared by every task of the runtime.
//
// Every request carries the default headers "X-Sensor-Version" (the agent's version) and
// "X-Sensor-Platform" ("tarnwick"), ends after a total time-out of 60 s, follows up to 10
// redirects, honours the standard proxy environment variables and verifies TLS against the
// system's trust store (plus RuntimeSettings::extra_ca_file when a test sets one; verification is
// never turned off), and reads at most max_body_bytes of a reply body (a longer one counts as a
// body that broke off, and the transfer stops there). Requests pass through ApiMiddleware. The transfer itself is a libcurl easy
// handle run on the blocking-work pool, so the awaiting coroutine never blocks its event loop;
// connections are kept in one cache shared by all requests of the client.
//
// A signed backend request, as the request functions make it:
//
//   auto state = GlobalState::get();                       // one snapshot for the whole request
//   if (!state) co_return std::unexpected(state.error());
//   const std::string path = "/device/" + state->device_uid.to_string() + "/ssids";
//   api::HttpRequest request{.method = "POST", .url = state->sensor_gateway_url + path};
//   json::Value body = ...;
//   request.body = json::to_text(body);
//   request.set_header("Content-Type", "application/json");
//   auto signed_request = api::sign_request(*state, std::move(request), "POST", path, body);
//   if (!signed_request) co_return std::unexpected(signed_request.error());
//   api::HttpOutcome outcome = co_await state->api_client->send(std::move(*signed_request));
//   if (!outcome) co_return std::unexpected(outcome.error().to_request_sending_error());
//
// Query pairs go in HttpRequest::query (they are not signed); a gzip body is set as bytes with
// "Content-Encoding: gzip" while the digest is still taken over the JSON value given to the signer.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "runtime/src/utils/api/head_calls.hpp"
#include "runtime/src/utils/api/http.hpp"
#include "runtime/src/utils/api/middleware.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick::utils::api {

// The agent's version text, sent as "X-Sensor-Version".
inline constexpr std::string_view agent_version = "1.42.0";
inline constexpr std::string_view agent_platform = "tarnwick";

// What a client is built with besides its gateway URL.
// How long a request may take, from its start until its reply's body has been read.
inline constexpr std::chrono::seconds kTotalTimeout{60};

struct ApiClientEnvironment {
  // The pool that runs the blocking transfers (and on which the middleware's lock lives).
  asio::any_io_executor blocking_pool;
  // Head calls of the middleware; null skips them.
  std::shared_ptr<HeadCalls> head;
  // Times the deprovisioning window and the retry pauses; the process's clock when null.
  MonotonicClock* monotonic_clock = nullptr;
  // One CA file trusted beside the system's store (tests only).
  std::optional<std::string> extra_ca_file;
  std::chrono::milliseconds total_timeout{kTotalTimeout};
};

class ApiClient {
 public:
  ApiClient(std::string gateway_url, ApiClientEnvironment environment);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Sends the request once through the middleware. Every status is a response; only a request
  // that got none is an error.
  asio::awaitable<HttpOutcome> send(HttpRequest request);

  ApiMiddleware& middleware() { return middleware_; }
  MonotonicClock& monotonic_clock() const { return clock_; }
  const ApiClientEnvironment& environment() const { return environment_; }

 private:
  struct Pool;

  ApiClientEnvironment environment_;
  MonotonicClock& clock_;
  std::unique_ptr<Pool> pool_;
  ApiMiddleware middleware_;
};

// Builds the client for a gateway URL. Never fails and logs nothing.
std::shared_ptr<ApiClient> build_client(std::string gateway_url, ApiClientEnvironment environment);

// What a plain send needs: where the transfer runs, the one extra CA a test may trust, and the
// total time-out, from the start of the request until its body has been read.
struct PlainClientOptions {
  asio::any_io_executor blocking_pool;
  std::optional<std::string> extra_ca_file;
  std::chrono::milliseconds total_timeout{kTotalTimeout};
};

// Sends a request the way a fresh HTTP client of default settings would, for the requests that must
// not go through ApiClient (the provisioning request): no middleware, none of the client's default
// headers, no connection cache. Everything else is as ApiClient sends: the total time-out (60 s
// unless `options` says otherwise), the cap on the reply body, up to 10 redirects, the proxy environment variables, TLS always verified (against the system's store plus
// `extra_ca_file`), only the headers the request names, the transfer on `blocking_pool`. Every
// status is a response; only a request that got none is an error, and its text never holds the
// URL's query.
asio::awaitable<HttpOutcome> send_plain(HttpRequest request, PlainClientOptions options);

}  // namespace tarnwick::utils::api
