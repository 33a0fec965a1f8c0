// The desktop's figures for the agent's process and the machine (Head GetAppActivity): each field
// as the reply holds it, absent when the reply leaves it out; RpcQueryStatusFailure with the failed
// call's status. Counters beyond the signed 64-bit range are left out rather than wrapped. Nothing
// is logged or retried. The overload without a Client uses the stored channel.
#pragma once

#include <asio/awaitable.hpp>

#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/models/upload_event.hpp"
#include "runtime/src/utils/rpc/channel.hpp"

namespace tarnwick::utils::rpc {

asio::awaitable<TarnwickResult<entity_uploader::events::AppResourceUtilization>> get_app_activity(Client client);
asio::awaitable<TarnwickResult<entity_uploader::events::AppResourceUtilization>> get_app_activity();

}  // namespace tarnwick::utils::rpc
