// The bearer token of the local RPC server: made when the server starts, handed to the runtime with
// the port, and checked on every call before anything else of the call is looked at.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick_rpc::server {

// 32 random bytes from the system's generator, as 64 lower-case hex digits. Aborts when the
// system has no randomness to give: a server without a secret token must not start.
std::string make_bearer_token();

// Whether an `authorization` value is exactly "Bearer <token>". The comparison takes the same time
// wherever the first difference lies, so a caller learns nothing of the token from timing.
bool bearer_matches(std::string_view authorization, std::string_view token);

}  // namespace tarnwick_rpc::server
