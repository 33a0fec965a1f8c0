// One request text in, one reply text out; never fails. Failures of the dispatch itself are
// answered with a bare error result, which is no envelope.
#pragma once

#include <string>
#include <string_view>

#include "desktop/vornhelm/src/handlers/handlers.hpp"

namespace vornhelm::server {

inline constexpr std::size_t kMaxRequestSize = 256000;
inline constexpr std::size_t kMaxResponseSize = 256000;

// What the request's work leaves open goes to `after_reply`, for the caller to release once the
// reply is out.
std::string handle_request(const handlers::Services& services, std::string_view text, handlers::AfterReply& after_reply);

}  // namespace vornhelm::server
