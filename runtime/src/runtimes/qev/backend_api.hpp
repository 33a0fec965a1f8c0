// The loop's backend, on the runtime's API client and request functions.
#pragma once

#include <asio/any_io_executor.hpp>

#include "runtime/src/runtimes/qev/services.hpp"
#include "runtime/src/utils/api/client.hpp"

namespace tarnwick::runtimes::qev {

// `environment` builds the client of each unsigned GET and gives the plain POST its blocking pool and
// extra CA; the signed requests use the process-wide state's own client. The device-state reports
// run detached on `runtime_executor`.
class ApiBackend final : public BackendApi {
 public:
  ApiBackend(asio::any_io_executor runtime_executor, utils::api::ApiClientEnvironment environment);

  // A fresh client on `gateway_url` per call: the connectivity check's client serves it alone.
  asio::awaitable<std::expected<HttpReply, ForeignError>> get_unsigned(std::string gateway_url,
                                                                      std::string url) override;
  // `url` is the state's gateway URL followed by the path that is signed; `body` must be JSON and is
  // sent as the compact text of its value, which is the text its digest is taken over.
  asio::awaitable<TarnwickResult<HttpReply>> post_signed_json(std::string url,
                                                              std::vector<std::pair<std::string, std::string>> headers,
                                                              std::string body) override;
  // `body` is sent byte for byte.
  asio::awaitable<std::expected<HttpReply, ForeignError>> post_plain_json(std::string url,
                                                                         std::string body) override;
  asio::awaitable<TarnwickResult<std::string>> get_script(std::string name, std::string version) override;
  asio::awaitable<TarnwickResult<void>> post_ssid(std::string ssid) override;
  void spawn_put_device_state(DeviceStatus status) override;

 private:
  asio::any_io_executor runtime_executor_;
  utils::api::ApiClientEnvironment environment_;
};

}  // namespace tarnwick::runtimes::qev
