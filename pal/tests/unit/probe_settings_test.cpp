// The pure parts of the HTTP probes: URL handling of a hop, proxy choice, the request head, the
// command text, the certificate error's texts and the once-only TLS provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pal/src/curl/client_settings.hpp"
#include "pal/src/curl/command_line.hpp"
#include "pal/src/http/certificate_error.hpp"
#include "pal/src/http/proxy.hpp"
#include "pal/src/http/request_head.hpp"
#include "pal/src/http/tls.hpp"

#include <map>

namespace pal {
namespace {

// env builds an environment lookup from a map, so proxy variables can be set per case without
// touching the process environment. The lambda keeps its own copy of the map, and names not in it
// yield nullopt.
http::EnvironmentLookup env(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// proxy_of returns "none" when no proxy is chosen, and otherwise the chosen proxy URL serialized.
std::string proxy_of(bool https, const char* host, std::map<std::string, std::string> values) {
  auto p = http::proxy_from_env(https, host, env(std::move(values)));
  return p ? p->serialize() : "none";
}

TEST(ProbeSettings, RequestUrl) {
  EXPECT_EQ(curl::normalize_request_url("example.com/a"), "http://example.com/a");
  EXPECT_EQ(curl::normalize_request_url("HTTPS://h/"), "HTTPS://h/");  // the scheme in any case
  // The port defaults to 443 for https and to 80 for every other scheme, ftp included. The path
  // defaults to "/", and a fragment is dropped while a bare "?" is kept. The host is lowered, and
  // an IPv6 host keeps its brackets.
  struct Case {
    const char* url;
    const char* host;
    int port;
    bool https;
    const char* path;
  } cases[] = {
      {"https://h/", "h", 443, true, "/"},   {"http://h", "h", 80, false, "/"},
      {"ftp://h/", "h", 80, false, "/"},     {"http://h/p?", "h", 80, false, "/p?"},
      {"http://h/p#f", "h", 80, false, "/p"}, {"HTTPS://H:8443/x?y=1", "h", 8443, true, "/x?y=1"},
      {"http://[::1]:81/", "[::1]", 81, false, "/"},
  };
  for (const auto& c : cases) {
    auto parsed = curl::parse_request_url(c.url);
    ASSERT_TRUE(parsed) << c.url;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->is_https, c.https);
    EXPECT_EQ(parsed->path_and_query, c.path);
  }
  // The error text shows the URL with its user and password removed.
  EXPECT_EQ(curl::parse_request_url("http://u:secret@/").error(), "Failed to parse URL 'http:///': empty host");
  EXPECT_EQ(curl::parse_request_url("mailto:x").error(), "URL 'mailto:x' has no host");
  // A relative redirect is resolved against the base URL, so ../b from /a/c gives /b.
  EXPECT_EQ(curl::resolve_redirect_url("http://h/a/c", "../b").value(), "http://h/b");
  EXPECT_EQ(curl::resolve_redirect_url("http://h/", "http://[x/").error(),
            "Failed to resolve redirect to 'http://[x/': invalid IPv6 address");
  EXPECT_EQ(curl::resolve_redirect_url("nope", "/x").error(), "Failed to parse base URL 'nope': relative URL without a base");
  // address_literal strips the brackets from an IPv6 host, returns an IPv4 address as it is, and
  // returns empty for a host name.
  EXPECT_EQ(curl::address_literal("[::1]"), "::1");
  EXPECT_EQ(curl::address_literal("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(curl::address_literal("localhost"), "");
}

// With the follow flag set, 301 and 399 are followed and 304 is not. Following stops once 10
// redirects have been taken.
TEST(ProbeSettings, RedirectsAndInsecure) {
  EXPECT_TRUE(curl::is_followed_redirect(301, true, 9));
  EXPECT_FALSE(curl::is_followed_redirect(301, true, 10));
  EXPECT_FALSE(curl::is_followed_redirect(301, false, 0));
  EXPECT_FALSE(curl::is_followed_redirect(304, true, 0));
  EXPECT_TRUE(curl::is_followed_redirect(399, true, 0));
  // The first loop holds values read as off, matched without regard to case. Any other value, even
  // "k", requests insecure mode.
  for (const char* on : {"", "false", "0", "NO", "Off"}) EXPECT_FALSE(curl::insecure_requested(on)) << on;
  for (const char* off : {"1", "true", "yes", "k"}) EXPECT_TRUE(curl::insecure_requested(off)) << off;
}

// For HTTPS, HTTPS_PROXY wins over https_proxy, and HTTP_PROXY is never used. An empty HTTP_PROXY
// gives no proxy rather than falling back to http_proxy. An HTTP_PROXY that is not UTF-8 is
// skipped in favour of http_proxy.
TEST(ProbeSettings, ProxyChoice) {
  EXPECT_EQ(proxy_of(true, "h", {{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"}}), "http://a:1/");
  EXPECT_EQ(proxy_of(true, "h", {{"HTTP_PROXY", "http://a:1"}}), "none");
  EXPECT_EQ(proxy_of(false, "h", {{"HTTP_PROXY", ""}, {"http_proxy", "http://b:2"}}), "none");
  EXPECT_EQ(proxy_of(false, "h", {{"http_proxy", "http://b:2"}}), "http://b:2/");
  EXPECT_EQ(proxy_of(false, "h", {{"HTTP_PROXY", "\xff"}, {"http_proxy", "http://b:2"}}), "http://b:2/");
  // Without a scheme, an IP:port value yields no proxy, while a name:port value is kept and
  // serialized as written.
  EXPECT_EQ(proxy_of(false, "h", {{"HTTP_PROXY", "10.0.0.1:3128"}}), "none");
  EXPECT_EQ(proxy_of(false, "h", {{"HTTP_PROXY", "proxy.corp:8080"}}), "proxy.corp:8080");
  struct Case {
    const char* no_proxy;
    const char* host;
    bool excluded;
  } cases[] = {
      {"*", "anything", true},          {"Example.COM", "example.com", true},
      {"example.com", "a.example.com", true}, {"Example.com", "a.example.com", false},
      {".example.com", "a.example.com", true}, {".example.com", "example.com", true},
      {"x, example.org ,", "example.org", true}, {"a,", "h", false}, {"a,", "h.", true},
      {"ample.com", "example.com", false},
  };
  // "*" excludes every host. An exact entry matches in any case, and a bare entry also matches
  // subdomains, but only in matching case. A leading dot matches both the domain and its
  // subdomains. Entries are split on commas and trimmed. "a," excludes "h." but not "h", and
  // "ample.com" does not match example.com, because a suffix must start at a label.
  for (const auto& c : cases) EXPECT_EQ(http::excluded_by_no_proxy(c.no_proxy, c.host), c.excluded) << c.no_proxy << " " << c.host;
  // NO_PROXY is read in preference to no_proxy, so the entry "h" applies and the host is excluded.
  EXPECT_EQ(proxy_of(false, "h", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "h"}, {"no_proxy", "x"}}), "none");
  auto proxy = url::parse("http://us%40r:p%3A@p").value();
  // proxy_port falls back to 80 for http, 443 for https and 8080 for any other scheme.
  EXPECT_EQ(http::proxy_port(proxy), 80);
  EXPECT_EQ(http::proxy_port(url::parse("socks5://p").value()), 8080);
  EXPECT_EQ(http::proxy_port(url::parse("https://p").value()), 443);
  // Credentials come back still percent-encoded, and only when both user and password are
  // non-empty.
  EXPECT_EQ(http::proxy_credentials(proxy).value(), "us%40r:p%3A");
  EXPECT_FALSE(http::proxy_credentials(url::parse("http://u@p").value()));
  EXPECT_FALSE(http::proxy_credentials(url::parse("http://:pw@p").value()));
  // base64 pads its output, so two input bytes give one trailing "=".
  EXPECT_EQ(http::base64("u:p"), "dTpw");
  EXPECT_EQ(http::base64("ab"), "YWI=");
}

http::RequestBuildOptions opts(std::optional<std::string> credentials, std::optional<std::string> uri, bool http2) {
  http::RequestBuildOptions o;
  o.proxy_credentials = std::move(credentials);
  o.absolute_uri = std::move(uri);
  o.http2 = http2;
  return o;
}

// head_text writes the method and target, then each header as "|name: value" in the order built.
std::string head_text(const http::RequestHead& h) {
  std::string out = h.method + " " + h.target;
  for (const auto& [n, v] : h.headers) out += "|" + n + ": " + v;
  return out;
}

TEST(ProbeSettings, RequestHead) {
  const http::HeaderList script = {{"Keep-Alive", "5"}, {"TE", "trailers"}, {"Host", "x"}, {"User-Zeruz", "s"}};
  // The method is upper-cased. Host, Connection: close and the default agent tarnwick/1.0 come
  // first, then every script header in order, duplicates included. Port 80 is written into Host,
  // while port 443 on the later line is not.
  auto h1 = http::build_http_request("get", "h", 80, "/p", script, "", {});
  EXPECT_EQ(head_text(*h1), "GET /p|Host: h:80|Connection: close|User-Zeruz: tarnwick/1.0|Keep-Alive: 5|TE: trailers"
                            "|Host: x|User-Zeruz: s");
  auto h2 = http::build_http_request("GET", "h", 443, "/p", script, "ua", opts(std::nullopt, std::nullopt, true));
  // For HTTP/2, the target becomes an absolute https URL. Host, Connection and Keep-Alive are left
  // out, and TE is kept with the value trailers.
  EXPECT_EQ(head_text(*h2), "GET https://h/p|User-Zeruz: ua|TE: trailers|User-Zeruz: s");
  EXPECT_EQ(head_text(*http::build_http_request("GET", "h", 443, "/", {}, "", {})), "GET /|Host: h|Connection: close|User-Zeruz: tarnwick/1.0");
  // Proxy-Authorization is added only when an absolute URI is set as well; the next check, with
  // credentials alone, adds no header. dTpw is base64 of u:p.
  const auto proxied = opts("u:p", "http://h:8080/x", false);
  EXPECT_EQ(head_text(*http::build_http_request("GET", "h", 8080, "/x", {}, "", proxied)),
            "GET http://h:8080/x|Host: h:8080|Connection: close|User-Zeruz: tarnwick/1.0|Proxy-Authorization: Basic dTpw");
  EXPECT_EQ(head_text(*http::build_http_request("GET", "h", 443, "/", {}, "", opts("u:p", std::nullopt, false))),
            "GET /|Host: h|Connection: close|User-Zeruz: tarnwick/1.0");
  for (const char* bad : {"", "OPTIONS", "TRACE", "CONNECT", "purge"}) {
    EXPECT_THAT(http::build_http_request(bad, "h", 80, "/", {}, "", {}).error(), ::testing::StartsWith("Unsupported HTTP method: ")) << bad;
  }
  // The rejected method appears upper-cased in the error.
  EXPECT_EQ(http::build_http_request("purge", "h", 80, "/", {}, "", {}).error(), "Unsupported HTTP method: PURGE");
  // A newline in a value or a space in a name is refused, while a tab and UTF-8 bytes in a value
  // are accepted.
  EXPECT_THAT(http::build_http_request("GET", "h", 80, "/", {{"X", "a\nb"}}, "", {}).error(),
              ::testing::StartsWith("Failed to build HTTP request: "));
  EXPECT_THAT(http::build_http_request("GET", "h", 80, "/", {{"X Y", "a"}}, "", {}).error(),
              ::testing::StartsWith("Failed to build HTTP request: "));
  EXPECT_TRUE(http::build_http_request("GET", "h", 80, "/", {{"X", "a\tb\xc3\xa9"}}, "", {}));
}

TEST(ProbeSettings, CommandText) {
  tarnwick::CurlRequest r;
  r.set_url("https://user:pw@h/x");
  r.set_request("get");
  r.set_location(true);
  r.set_verbose(true);
  r.set_max_time(7);
  r.set_insecure("1");
  auto* h = r.add_headers();
  h->set_key("A");
  h->set_value("b c");
  h = r.add_headers();
  h->set_key("cookie");
  h->set_value("s=1");
  // The URL loses its credentials and the method is passed as given. Header values are quoted, and
  // the cookie value is masked as ***. The user agent is an empty quoted string.
  EXPECT_EQ(curl::to_curl_command_line(r),
            "curl -X get -L -v -H \"A: b c\" -H \"cookie: ***\" --user-agent \"\" --max-time 7 https://h/x");
  tarnwick::CurlRequest empty;
  // An empty request still writes -X with an empty value and ends with a space where the URL would
  // be.
  EXPECT_EQ(curl::to_curl_command_line(empty), "curl -X  --user-agent \"\" --max-time 0 ");
}

TEST(ProbeSettings, CertificateErrorTexts) {
  const http::CertificateVerificationError e{"URL has no host"};
  EXPECT_EQ(e.display(), "An error occurred while verifying the server certificate: URL has no host");
  EXPECT_EQ(e.debug(), "CertificateVerificationError(\"URL has no host\")");
}

// The provider is installed once per process, so this test passes only if no earlier test in the
// same binary installed it. The second attempt fails, and its text names the provider.
TEST(ProbeSettings, TlsProviderInstallsOnce) {
  ASSERT_TRUE(http::install_tls_crypto_provider(http::TlsSettings{}));
  auto second = http::install_tls_crypto_provider(http::TlsSettings{});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error(), ::testing::StartsWith("Failed to install TLS crypto provider: CryptoProvider { library: \"OpenSSL"));
}

}  // namespace
}  // namespace pal
