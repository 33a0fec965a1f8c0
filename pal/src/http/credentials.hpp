// Header values that are credentials are never shown: transcripts, command texts and log lines
// keep the header's name and show "***" for its value.
#pragma once

#include <string>
#include <string_view>

namespace pal::http {

// Authorization, Proxy-Authorization and Cookie, in any case.
bool is_credential_header(std::string_view name);
// The value as it may be shown: "***" for a credential header, else the value itself.
std::string shown_value(std::string_view name, std::string_view value);

}  // namespace pal::http
