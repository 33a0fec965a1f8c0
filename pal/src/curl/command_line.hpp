// The command line of a transfer tool that would make the same request, returned with the
// probe's measurements so a person can repeat it by hand.
#pragma once

#include "rpc/src/messages.hpp"

#include <string>

namespace pal::curl {

// Credential header values show as "***" and the URL loses any user name and password; otherwise
// the fields appear as the script gave them, unquoted beyond the double quotes around headers and
// the user agent.
std::string to_curl_command_line(const tarnwick::CurlRequest& request);

}  // namespace pal::curl
