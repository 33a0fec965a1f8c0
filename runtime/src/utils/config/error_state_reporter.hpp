// The window's error states as the runtime's housekeeping raises and clears them through Head
// (CreateError / ClearError). The real reporter is the runtime's Head client; its outcome is not
// reported back, so failures are the reporter's own business.
#pragma once

#include <asio/awaitable.hpp>

#include "services/head/models.pb.h"

namespace tarnwick::utils::config {

using ErrorType = ::tarnwick::ErrorMessage::MessageType;

class ErrorStateReporter {
 public:
  virtual ~ErrorStateReporter() = default;
  virtual asio::awaitable<void> create_error(ErrorType type) = 0;
  virtual asio::awaitable<void> clear_error(ErrorType type) = 0;
};

}  // namespace tarnwick::utils::config
