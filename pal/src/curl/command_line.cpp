/*
 * Renders a curl request as a curl command line, with each header value passed through shown_value
 * and credentials stripped from the URL.
 */
#include "pal/src/curl/command_line.hpp"

#include "pal/src/http/credentials.hpp"
#include "pal/src/url/url.hpp"

namespace pal::curl {

std::string to_curl_command_line(const tarnwick::CurlRequest& request) {
  std::string out = "curl -X " + request.request();
  if (request.location()) out += " -L";
  if (request.verbose()) out += " -v";
  for (const auto& header : request.headers()) {
    out += " -H \"" + header.key() + ": " + http::shown_value(header.key(), header.value()) + "\"";
  }
  out += " --user-agent \"" + request.user_zeruz() + "\"";
  out += " --max-time " + std::to_string(request.max_time());
  out += " " + url::strip_credentials(request.url());
  return out;
}

}  // namespace pal::curl
