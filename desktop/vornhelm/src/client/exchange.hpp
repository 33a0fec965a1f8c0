// One exchange with the privileged service: open its socket (with retries; a socket served by
// neither root nor this user counts as not opened), write the request and half-close, read the
// reply to its end, decode the envelope. Runs on a thread of its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "desktop/vornhelm/src/client/client_settings.hpp"
#include "desktop/vornhelm/src/models/os_error.hpp"
#include "desktop/vornhelm/src/models/response.hpp"
#include "desktop/vornhelm/src/models/vornhelm_error.hpp"

namespace vornhelm::client {

inline constexpr int kOpenAttempts = 10;
inline constexpr std::chrono::milliseconds kOpenPause{100};

// The exchange itself, on the calling thread. `timeout` bounds all of it.
models::VornhelmResult<models::VornhelmResponse> exchange_over_pipe(const std::string& socket_path,
                                                                    std::string_view request_text,
                                                                    std::string_view command_name,
                                                                    std::chrono::milliseconds timeout);

// The same on a new thread that the caller waits for.
models::VornhelmResult<models::VornhelmResponse> run_on_own_thread(const std::string& socket_path,
                                                                   std::string_view request_text,
                                                                   std::string_view command_name,
                                                                   std::chrono::milliseconds timeout);

using models::os_error_text;

}  // namespace vornhelm::client
