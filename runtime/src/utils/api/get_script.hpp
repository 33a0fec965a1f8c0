// Download of one procedure script by name and version: a signed GET of
// "/device/<uid>/procedures/?name=..&version=.." through the retry routine; a 200 body is gzip.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "runtime/src/models/tarnwick_error.hpp"

namespace tarnwick::utils::api {

asio::awaitable<TarnwickResult<std::string>> get_script(std::string name, std::string version);

// Decompresses one gzip stream of script text, at most `limit` bytes of it; the failure text names
// the decoder's reason, or says the script exceeds the limit.
std::expected<std::string, std::string> gunzip(std::string_view bytes, std::size_t limit);

}  // namespace tarnwick::utils::api
