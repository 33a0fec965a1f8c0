// The proxy a probe hop goes through, chosen from the process environment on every hop:
// HTTPS_PROXY/https_proxy for https targets, HTTP_PROXY/http_proxy for all others, with the
// exclusions of NO_PROXY/no_proxy. The environment is passed in as a lookup so tests never see
// the machine's own proxy settings.
#pragma once

#include "pal/src/url/url.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pal::http {

// The value of an environment variable, absent when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment itself.
EnvironmentLookup process_environment();

std::optional<url::Url> proxy_from_env(bool is_https, std::string_view host, const EnvironmentLookup& env);

// Whether a NO_PROXY list excludes `host`: "*", the host itself (any ASCII case), or a domain the
// host lies in ("example.com" and ".example.com" both cover "a.example.com"; the second also
// covers "example.com").
bool excluded_by_no_proxy(std::string_view no_proxy, std::string_view host);

// The port to connect to a proxy: the URL's own, else its scheme's default, else 8080.
std::uint16_t proxy_port(const url::Url& proxy);

// "user:password" as they stand in the proxy URL, when the user name is non-empty and a password
// is present; the Base64 of it goes after "Basic " in Proxy-Authorization.
std::optional<std::string> proxy_credentials(const url::Url& proxy);
std::string base64(std::string_view bytes);

}  // namespace pal::http
