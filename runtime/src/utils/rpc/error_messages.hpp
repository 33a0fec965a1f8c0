// The error states and warnings the desktop shows the user (Head CreateError, ClearError,
// CreateWarning, ClearWarning).
//
// Each call waits until the desktop has answered or the call has failed (at the latest at the
// client's call deadline) and tells the caller nothing either way: callers send their state again
// on their next pass, so a lost call is caught up then. Nothing is logged, nothing is remembered.
// The overloads without a Client use the stored channel (channel_client()).
#pragma once

#include <asio/awaitable.hpp>

#include "rpc/src/messages.hpp"
#include "runtime/src/utils/rpc/channel.hpp"

namespace tarnwick::utils::rpc {

using ErrorCode = ::tarnwick::ErrorMessage::MessageType;
using WarningCode = ::tarnwick::WarningMessage::MessageType;

asio::awaitable<void> create_error(Client client, ErrorCode code);
asio::awaitable<void> clear_error(Client client, ErrorCode code);
asio::awaitable<void> create_warning(Client client, WarningCode code);
asio::awaitable<void> clear_warning(Client client, WarningCode code);

asio::awaitable<void> create_error(ErrorCode code);
asio::awaitable<void> clear_error(ErrorCode code);
asio::awaitable<void> create_warning(WarningCode code);
asio::awaitable<void> clear_warning(WarningCode code);

}  // namespace tarnwick::utils::rpc
