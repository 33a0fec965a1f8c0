// The one-line description of each gRPC status code, as scripts see it in a failed call's text.
#pragma once

#include <string_view>

namespace tarnwick::utils::rpc {

// Codes outside 0..16 read as "Unknown error".
std::string_view status_code_description(int code);

}  // namespace tarnwick::utils::rpc
