// The runtime's secrets in the desktop's store (Head GetSecret, SetSecret).
//
// get_secret tells three outcomes apart: a stored text (exactly as stored, empty included), no
// text (nothing stored under the key: not a failure), or RpcQueryStatusFailure carrying the failed
// call's status. Keys are sent unchanged. Nothing is logged, cached or retried; no key or value
// reaches an error text. The overloads without a Client use the stored channel.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/rpc/channel.hpp"

namespace tarnwick::utils::rpc {

asio::awaitable<TarnwickResult<std::optional<std::string>>> get_secret(Client client, std::string key);
asio::awaitable<TarnwickResult<void>> set_secret(Client client, std::string key, std::string value);

asio::awaitable<TarnwickResult<std::optional<std::string>>> get_secret(std::string key);
asio::awaitable<TarnwickResult<void>> set_secret(std::string key, std::string value);

// The error of a failed call: RpcQueryStatusFailure, shown as "Error making the querying: " and
// the status (status_text).
TarnwickError query_status_failure(const grpc::Status& status);

}  // namespace tarnwick::utils::rpc
