// Head's UpdateServiceStates and GetDebugLogs.
//
//   update_service_states  sends the whole list in the given order; the outcome is dropped (the
//                          next change sends the whole table again). Nothing is logged.
//   get_debug_logs         the ZIP archive gathered under `log_type`, or RpcQueryStatusFailure with
//                          the call's status text. Accepts replies up to largest_receive_bytes.
// The overloads without a Client use the stored channel (channel_client()).
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "rpc/src/messages.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/rpc/channel.hpp"

namespace tarnwick::utils::rpc {

asio::awaitable<void> update_service_states(Client client, std::vector<::tarnwick::ServiceState> states);
asio::awaitable<TarnwickResult<std::string>> get_debug_logs(Client client, std::string log_type);

asio::awaitable<void> update_service_states(std::vector<::tarnwick::ServiceState> states);
asio::awaitable<TarnwickResult<std::string>> get_debug_logs(std::string log_type);

}  // namespace tarnwick::utils::rpc
