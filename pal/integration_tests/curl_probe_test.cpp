// The layered HTTP timing probe against nginx, tinyproxy and crafted servers and proxies.
#include "pal/integration_tests/peers.hpp"
#include "pal/integration_tests/service_call.hpp"
#include "pal/src/curl/layered_impl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <utility>
#include <vector>

namespace pal {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::CraftedServer;

using Env = std::map<std::string, std::string>;

tarnwick::CurlRequest curl_request(const std::string& url) {
  tarnwick::CurlRequest r;
  r.set_url(url);
  r.set_request("GET");
  r.set_max_time(20);
  r.set_verbose(true);
  r.set_capture_output(true);
  return r;
}

std::expected<tarnwick::CurlResponse, std::string> probe(const tarnwick::CurlRequest& r, const Env& env = {}) {
  std::atomic<bool> stop{false};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (r.max_time() > 0) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(r.max_time());
  return curl::curl_async(
      r,
      [env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      curl::ProbeLimits{deadline, &stop});
}

std::string port_text(int p) { return std::to_string(p); }

TEST(CurlProbe, PlainHttpWithTranscriptAndTheHeadOnTheWire) {
  CraftedServer server;
  auto r = curl_request("127.0.0.1:" + port_text(server.port()) + "/ok");
  r.set_request("get");
  auto* h = r.add_headers();
  h->set_key("X-S");
  h->set_value("1");
  h = r.add_headers();
  h->set_key("Authorization");
  h->set_value("Bearer secret-token");
  auto reply = probe(r);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->return_code(), "200");
  EXPECT_EQ(reply->bytes(), 5);
  EXPECT_EQ(reply->secure_time(), 0.0);
  EXPECT_DOUBLE_EQ(reply->pretransfer_time(), reply->dns_time() + reply->connect_time());
  EXPECT_GT(reply->total_time(), 0.0);
  const std::string p = port_text(server.port());
  EXPECT_EQ(reply->output(), "* Trying 127.0.0.1:" + p + "...\n* Connected to 127.0.0.1 (127.0.0.1) port " + p +
                                 "\n> GET /ok HTTP/1.1\n> host: 127.0.0.1:" + p +
                                 "\n> connection: close\n> user-zeruz: tarnwick/1.0\n> x-s: 1\n> authorization: ***\n>\n"
                                 "< HTTP/1.1 200 OK\n< content-type: text/plain\n< content-length: 5\n"
                                 "< connection: close\n<\nhello");
  EXPECT_EQ(reply->command(), "curl -X get -v -H \"X-S: 1\" -H \"Authorization: ***\" --user-agent \"\" --max-time 20 "
                              "127.0.0.1:" + p + "/ok");
  ASSERT_EQ(server.heads().size(), 1u);
  EXPECT_EQ(server.heads()[0], "GET /ok HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                                   "\r\nConnection: close\r\nUser-Zeruz: tarnwick/1.0\r\nX-S: 1\r\n"
                                   "Authorization: Bearer secret-token\r\n\r\n");
}

TEST(CurlProbe, HttpsWithHttp2AndWithHttp11) {
  testing::Nginx nginx;
  auto h2 = probe(curl_request("https://localhost:" + port_text(nginx.https_port()) + "/echo-host"));
  ASSERT_TRUE(h2) << h2.error();
  EXPECT_THAT(h2->output(), HasSubstr("* ALPN: server accepted h2\n> GET https://localhost:" +
                                      port_text(nginx.https_port()) + "/echo-host HTTP/2\n> user-zeruz: tarnwick/1.0\n>\n"
                                      "< HTTP/2 200 OK\n"));
  EXPECT_THAT(h2->output(), HasSubstr("* SSL connection using TLSv1.2 / ECDHE-"));
  EXPECT_THAT(h2->output(), ::testing::EndsWith("localhost|tarnwick/1.0|HTTP/2.0"));
  EXPECT_GT(h2->secure_time(), 0.0);
  EXPECT_DOUBLE_EQ(h2->pretransfer_time(), h2->dns_time() + h2->connect_time() + h2->secure_time());

  auto h1 = probe(curl_request("https://localhost:" + port_text(nginx.https1_port()) + "/echo-host"));
  ASSERT_TRUE(h1) << h1.error();
  EXPECT_THAT(h1->output(), HasSubstr("* ALPN: server accepted http/1.1\n> GET /echo-host HTTP/1.1\n"));
  EXPECT_THAT(h1->output(), ::testing::EndsWith("localhost|tarnwick/1.0|HTTP/1.1"));

  // A body beyond the kept size is counted, and only its first MiB kept.
  auto big = curl_request("http://127.0.0.1:" + port_text(nginx.http_port()) + "/big.bin");
  big.set_verbose(false);
  auto large = probe(big);
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(large->bytes(), 2 << 20);
  EXPECT_EQ(large->output().size(), 1u << 20);
  EXPECT_GT(large->throughput(), 0);
}

TEST(CurlProbe, TlsFailuresAndTheInsecureText) {
  testing::Nginx nginx;
  const std::string wrong_name = "https://127.0.0.2:" + port_text(nginx.https_port()) + "/";
  auto refused = probe(curl_request(wrong_name));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("TLS handshake with '127.0.0.2' failed: "));
  for (const char* keeps_verification : {"false", "0", "No", "OFF"}) {
    auto r = curl_request(wrong_name);
    r.set_insecure(keeps_verification);
    EXPECT_FALSE(probe(r)) << keeps_verification;
  }
  auto r = curl_request(wrong_name);
  r.set_insecure("yes");
  EXPECT_TRUE(probe(r));

  const int closed = testing::free_port();
  auto nobody = probe(curl_request("https://127.0.0.1:" + port_text(closed) + "/"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "TCP connect to 127.0.0.1:" + port_text(closed) + " failed: Connection refused (os error 111)");
}

TEST(CurlProbe, UnknownCertificateAuthority) {
  // The certificate names the host, but chains to a CA nothing here trusts.
  testing::Nginx nginx(testing::untrusted_ca());
  for (int port : {nginx.https_port(), nginx.https1_port()}) {
    const std::string url = "https://localhost:" + port_text(port) + "/index.html";
    auto reply = probe(curl_request(url));
    ASSERT_FALSE(reply) << port;
    EXPECT_THAT(reply.error(), StartsWith("TLS handshake with 'localhost' failed: "));
    EXPECT_THAT(reply.error(), HasSubstr("unable to get local issuer certificate"));
    auto insecure = curl_request(url);
    insecure.set_insecure("1");
    auto accepted = probe(insecure);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_THAT(accepted->output(), ::testing::EndsWith("hello from nginx\n"));
  }
}

TEST(CurlProbe, RedirectsAcrossHostsAndTheirLimit) {
  testing::Nginx nginx;
  auto across = curl_request("http://127.0.0.1:" + port_text(nginx.http_port()) + "/to-https");
  across.set_location(true);
  auto reply = probe(across);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->return_code(), "200");
  EXPECT_THAT(reply->output(), HasSubstr("* Connected to localhost (127.0.0.1) port " + port_text(nginx.https_port())));
  EXPECT_THAT(reply->output(), ::testing::EndsWith("hello from nginx\n"));
  EXPECT_GT(reply->secure_time(), 0.0);

  CraftedServer server;
  const std::string base = "http://127.0.0.1:" + port_text(server.port());
  auto chain = curl_request(base + "/redirect/10");
  chain.set_location(true);
  EXPECT_EQ(probe(chain)->return_code(), "200");
  chain.set_url(base + "/redirect/11");
  EXPECT_EQ(probe(chain)->return_code(), "302");
  chain.set_url(base + "/304");
  EXPECT_EQ(probe(chain)->return_code(), "304");
  chain.set_url(base + "/noloc");
  EXPECT_EQ(probe(chain).error(), "redirect response had no Location header");
  chain.set_url(base + "/binloc");
  EXPECT_EQ(probe(chain).error(), "Location header is not valid UTF-8");
  chain.set_location(false);
  chain.set_url(base + "/301");
  auto unfollowed = probe(chain);
  EXPECT_EQ(unfollowed->return_code(), "301");
  EXPECT_THAT(unfollowed->output(), ::testing::EndsWith("moved"));
}

TEST(CurlProbe, TimeLimits) {
  CraftedServer server;
  const std::string base = "127.0.0.1:" + port_text(server.port());
  auto head = curl_request("http://" + base + "/slow-head");
  head.set_max_time(1);
  EXPECT_EQ(probe(head).error(), "Request timed out after 1s");
  auto body = curl_request("http://" + base + "/stall-body");
  body.set_max_time(1);
  EXPECT_EQ(probe(body).error(), "Request timed out after 1s");
  // The crafted server waits for a request head that a TLS client never sends.
  auto tls = curl_request("https://" + base + "/");
  tls.set_max_time(1);
  EXPECT_EQ(probe(tls).error(), "Request timed out after 1s");
  auto cut = curl_request("http://" + base + "/cut-body");
  EXPECT_THAT(probe(cut).error(), StartsWith("Failed to read response body: "));
  // 0 is no limit at all.
  auto unlimited = curl_request("http://" + base + "/split-status");
  unlimited.set_max_time(0);
  EXPECT_EQ(probe(unlimited)->output().substr(probe(unlimited)->output().rfind('\n') + 1), "split");
}

TEST(CurlProbe, ThroughTinyproxyTunnelAndAbsoluteForm) {
  testing::Nginx nginx;
  testing::Tinyproxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + port_text(proxy.port());
  auto tunnelled = probe(curl_request("https://localhost:" + port_text(nginx.https_port()) + "/index.html"),
                         {{"HTTPS_PROXY", proxy_url}, {"HTTP_PROXY", "http://127.0.0.1:1"}});
  ASSERT_TRUE(tunnelled) << tunnelled.error();
  EXPECT_THAT(tunnelled->output(), HasSubstr("* Connected to localhost (127.0.0.1) port " + port_text(proxy.port())));
  EXPECT_THAT(tunnelled->output(), ::testing::EndsWith("hello from nginx\n"));

  auto plain = probe(curl_request("http://127.0.0.1:" + port_text(nginx.http_port()) + "/index.html"),
                     {{"HTTP_PROXY", proxy_url}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_THAT(plain->output(), HasSubstr("> GET http://127.0.0.1:" + port_text(nginx.http_port()) + "/index.html HTTP/1.1\n"));
  EXPECT_THAT(plain->output(), ::testing::EndsWith("hello from nginx\n"));
  // Excluded hosts go direct: a leading "." covers the domain itself.
  auto direct = probe(curl_request("http://localhost:" + port_text(nginx.http_port()) + "/index.html"),
                      {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", "other, .localhost"}});
  ASSERT_TRUE(direct) << direct.error();
}

TEST(CurlProbe, CraftedProxies) {
  testing::Nginx nginx;
  const std::string target = "https://localhost:" + port_text(nginx.https_port()) + "/index.html";
  const std::pair<const char*, std::string> refusals[] = {
      {"407", "CONNECT failed: HTTP/1.1 407 Proxy Authentication Required"},
      {"bare200", "CONNECT failed: HTTP/1.1 200"},
      {"overlong", "CONNECT response exceeded 8KB"},
  };
  for (const auto& [mode, text] : refusals) {
    CraftedServer proxy(mode);
    auto reply = probe(curl_request(target), {{"HTTPS_PROXY", "http://u%40x:p%3Aw@127.0.0.1:" + port_text(proxy.port())}});
    ASSERT_FALSE(reply) << mode;
    EXPECT_EQ(reply.error(), text);
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_EQ(proxy.heads()[0], "CONNECT localhost:" + port_text(nginx.https_port()) + " HTTP/1.1\r\nHost: localhost:" +
                                    port_text(nginx.https_port()) + "\r\nProxy-Authorization: Basic dSU0MHg6cCUzQXc=\r\n\r\n");
  }
  CraftedServer exact("exact");
  auto through = probe(curl_request(target), {{"HTTPS_PROXY", "http://u@127.0.0.1:" + port_text(exact.port())}});
  ASSERT_TRUE(through) << through.error();
  EXPECT_THAT(exact.heads()[0], ::testing::Not(HasSubstr("Proxy-Authorization")));

  // Plain HTTP through a proxy: the full URL as target and the credentials on the request itself.
  CraftedServer origin_as_proxy;
  auto plain = probe(curl_request("http://example.invalid/ok"),
                     {{"HTTP_PROXY", "http://u:p@127.0.0.1:" + port_text(origin_as_proxy.port())}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(origin_as_proxy.heads()[0], "GET http://example.invalid/ok HTTP/1.1\r\nHost: example.invalid:80\r\n"
                                        "Connection: close\r\nUser-Zeruz: tarnwick/1.0\r\n"
                                        "Proxy-Authorization: Basic dTpw\r\n\r\n");
  EXPECT_EQ(probe(curl_request("http://h/"), {{"HTTP_PROXY", "proxy.corp:8080"}}).error(), "Proxy URL has no host");
}

// The transcript's request lines as the head on the wire gives them: "> name: value", names in lower
// case, credentials as "***", then ">".
std::string transcript_of(const std::string& wire_head) {
  std::string out;
  std::size_t at = wire_head.find("\r\n") + 2;  // past the request line
  for (std::size_t end; (end = wire_head.find("\r\n", at)) != std::string::npos && end > at; at = end + 2) {
    const std::string line = wire_head.substr(at, end - at);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "authorization" || name == "cookie" || name == "proxy-authorization") value = "***";
    out += "> " + name + ": " + value + "\n";
  }
  return out + ">\n";
}

TEST(CurlProbe, ScriptHostHeadersGoOutBesideTheComputedOne) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string sent;  // the head after the request line and the computed Host
  };
  const Row rows[] = {
      {"one Host", {{"Host", "extra.example"}},
       "Connection: close\r\nUser-Zeruz: tarnwick/1.0\r\nHost: extra.example\r\n\r\n"},
      {"Host after an empty header, then another header",
       {{"X-E", ""}, {"host", "b.example:81"}, {"X-S", "1"}},
       "Connection: close\r\nUser-Zeruz: tarnwick/1.0\r\nX-E:\r\nhost: b.example:81\r\nX-S: 1\r\n\r\n"},
      {"two Hosts in a row", {{"Host", "a.example"}, {"HOST", "b.example"}},
       "Connection: close\r\nUser-Zeruz: tarnwick/1.0\r\nHost: a.example\r\nHOST: b.example\r\n\r\n"},
  };
  for (const auto& row : rows) {
    CraftedServer server;
    const std::string p = port_text(server.port());
    auto r = curl_request("http://127.0.0.1:" + p + "/ok");
    for (const auto& [name, value] : row.headers) {
      auto* h = r.add_headers();
      h->set_key(name);
      h->set_value(value);
    }
    auto reply = probe(r);
    ASSERT_TRUE(reply) << row.what << ": " << reply.error();
    ASSERT_EQ(server.heads().size(), 1u) << row.what;
    const std::string wire = server.heads()[0];
    EXPECT_EQ(wire, "GET /ok HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + row.sent) << row.what;
    // The transcript shows what went out, line for line.
    EXPECT_THAT(reply->output(), HasSubstr("> GET /ok HTTP/1.1\n" + transcript_of(wire) + "< HTTP/1.1 200 OK\n"))
        << row.what;
  }
}

// "/to?" and the location percent-encoded: the crafted server answers 302 with the location.
std::string redirect_to(const std::string& location) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = "/to?";
  for (const char c : location) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
  return out;
}

// The request lines of a verbose transcript, all hops in order.
std::string request_lines(const std::string& output) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
    if (output[at] == '>') out += output.substr(at, end + 1 - at);
  }
  return out;
}

// The names of the header lines of a head as it went on the wire, in lower case.
std::vector<std::string> header_names(const std::string& wire_head) {
  std::vector<std::string> names;
  std::size_t at = wire_head.find("\r\n") + 2;
  for (std::size_t end; (end = wire_head.find("\r\n", at)) != std::string::npos && end > at; at = end + 2) {
    std::string name = wire_head.substr(at, wire_head.find(':', at) - at);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(name);
  }
  return names;
}

TEST(CurlProbe, RedirectsTakeTheScriptsCredentialsOnlyToTheRequestsOrigin) {
  CraftedServer origin(testing::CraftedHttp{.tls = true});  // plain HTTP and TLS on one port
  CraftedServer other_port;
  CraftedServer other_host(testing::CraftedHttp{.host = "127.0.0.2"});
  const std::string base = "http://127.0.0.1:" + port_text(origin.port());
  const std::string port_base = "http://127.0.0.1:" + port_text(other_port.port());
  const std::string host_base = "http://127.0.0.2:" + port_text(other_host.port());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers credentials = {
      {"Authorization", "Bearer secret-token"}, {"X-Keep", "1"}, {"Cookie", "session=s"},
      {"Proxy-Authorization", "Basic cHJveHk6cGFzcw=="}};
  struct Hop {
    CraftedServer* at;
    bool credentials;
  };
  struct Row {
    const char* what;
    std::string location;  // the first hop's Location, from the origin
    std::vector<Hop> then;  // where the later hops went
    std::string error;     // the probe's failure, if it fails
    Headers headers;
  };
  const std::vector<Row> rows = {
      {"another host", host_base + "/ok", {{&other_host, false}}, "", credentials},
      {"another port", port_base + "/ok", {{&other_port, false}}, "", credentials},
      {"https, same host and written port", "https://127.0.0.1:" + port_text(origin.port()) + "/ok",
       {{&origin, false}}, "", credentials},
      {"same origin", "/ok", {{&origin, true}}, "", credentials},
      {"same origin, written otherwise", "HTTP://127.0.0.1:" + port_text(origin.port()) + "/./ok", {{&origin, true}}, "",
       credentials},
      {"away and back", host_base + redirect_to(base + "/ok"), {{&other_host, false}, {&origin, true}}, "", credentials},
      {"names in mixed case", port_base + "/ok", {{&other_port, false}}, "",
       {{"aUTHORIZATION", "Bearer secret-token"}, {"X-Keep", "1"}, {"COOKIE", "session=s"},
        {"proxy-AUTHORIZATION", "Basic cHJveHk6cGFzcw=="}}},
      {"gopher", "gopher://127.0.0.1:" + port_text(origin.port()) + "/", {}, "Redirect to an unsupported scheme: gopher",
       credentials},
      {"dict", "dict://127.0.0.1:" + port_text(origin.port()) + "/d:x", {}, "Redirect to an unsupported scheme: dict",
       credentials},
      {"file", "file:///etc/passwd", {}, "Redirect to an unsupported scheme: file", credentials},
      {"ftp", "ftp://127.0.0.1:" + port_text(origin.port()) + "/", {}, "Redirect to an unsupported scheme: ftp",
       credentials},
  };
  // One row's checks; a fatal one ends only its row.
  const auto check = [&](const Row& row) {
    std::map<CraftedServer*, std::size_t> seen;
    for (auto* server : {&origin, &other_port, &other_host}) seen[server] = server->heads().size();
    auto r = curl_request(base + redirect_to(row.location));
    r.set_location(true);
    for (const auto& [name, value] : row.headers) {
      auto* h = r.add_headers();
      h->set_key(name);
      h->set_value(value);
    }
    auto reply = probe(r);
    std::vector<Hop> hops = {{&origin, true}};
    hops.insert(hops.end(), row.then.begin(), row.then.end());
    std::string shown;  // what the transcript must show, hop by hop
    for (const auto& hop : hops) {
      const auto heads = hop.at->heads();
      ASSERT_LT(seen[hop.at], heads.size()) << "a hop never arrived";
      const std::string wire = heads[seen[hop.at]++];
      const auto names = header_names(wire);
      for (const auto& [name, value] : row.headers) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool expected = hop.credentials || lower == "x-keep";
        EXPECT_EQ(std::ranges::find(names, lower) != names.end(), expected) << name << " in " << wire;
        if (expected) {
          EXPECT_THAT(wire, HasSubstr(name + ": " + value + "\r\n"));
        }
      }
      // The transcript shows what each hop sent.
      shown += "> " + wire.substr(0, wire.find("\r\n")) + "\n" + transcript_of(wire);
    }
    for (auto* server : {&origin, &other_port, &other_host}) {
      EXPECT_EQ(server->heads().size(), seen[server]) << "a hop went where none was expected";
    }
    if (!row.error.empty()) {
      ASSERT_FALSE(reply) << "return code " << reply->return_code();
      EXPECT_EQ(reply.error(), row.error);
      return;
    }
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->return_code(), "200");
    EXPECT_EQ(request_lines(reply->output()), shown);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    check(row);
  }
}

TEST(CurlProbe, BracketedIpv6LiteralsDirectAndThroughProxies) {
  if (!testing::has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address";
  testing::Nginx nginx(testing::test_ca(), true);
  testing::Tinyproxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + port_text(proxy.port());
  const std::string http = "http://[::1]:" + port_text(nginx.http_port()) + "/index.html";
  const std::string https = "https://[::1]:" + port_text(nginx.https_port()) + "/index.html";
  const struct {
    const char* how;
    std::string url;
    Env env;
    std::string connected;  // the transcript's connect line
  } rows[] = {
      {"http, direct", http, {}, "* Connected to [::1] (::1) port " + port_text(nginx.http_port())},
      {"https, direct", https, {}, "* Connected to [::1] (::1) port " + port_text(nginx.https_port())},
      {"http, through the proxy", http, {{"HTTP_PROXY", proxy_url}},
       "* Connected to [::1] (127.0.0.1) port " + port_text(proxy.port())},
      {"https, through a CONNECT tunnel", https, {{"HTTPS_PROXY", proxy_url}},
       "* Connected to [::1] (127.0.0.1) port " + port_text(proxy.port())},
  };
  for (const auto& row : rows) {
    auto reply = probe(curl_request(row.url), row.env);
    ASSERT_TRUE(reply) << row.how << ": " << reply.error();
    EXPECT_EQ(reply->return_code(), "200") << row.how;
    EXPECT_THAT(reply->output(), HasSubstr(row.connected + "\n")) << row.how;
    EXPECT_THAT(reply->output(), ::testing::EndsWith("hello from nginx\n")) << row.how;
  }
}

TEST(CurlProbe, HandlerFailsWithTheProbeText) {
  auto r = curl_request("http://[::1/");
  auto reply = testing::call(&rpc::service::PalService::curl, r);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(reply.error().error_message(), "Failed to parse URL 'http://[::1/': invalid IPv6 address");
}

}  // namespace
}  // namespace pal
