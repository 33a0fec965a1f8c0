// The plain HTTP request probe against crafted answers and nginx.
#include "pal/integration_tests/peers.hpp"
#include "pal/integration_tests/service_call.hpp"
#include "runtime/src/utils/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pal {
namespace {

using testing::call;
using testing::CraftedServer;

// Only the method and URL are set here; each test then changes the method, headers, port, time-out
// or security flags on the copy it gets back.
tarnwick::HttpRequest get(const std::string& url) {
  tarnwick::HttpRequest r;
  r.set_method("GET");
  r.set_url(url);
  return r;
}

// An RPC-level error marks the current test as failed without stopping it and yields an empty
// response, so the success() or failure() checks that follow fail instead of reading from a
// missing reply.
tarnwick::HttpResponse request(const tarnwick::HttpRequest& r) {
  auto reply = call(&rpc::service::PalService::request, r);
  EXPECT_TRUE(reply) << reply.error().error_message();
  return reply ? *reply : tarnwick::HttpResponse{};
}

std::string base(const CraftedServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

// One GET carries a non-ASCII header value, a header name containing a space, a bearer credential
// and a body; the test checks the reply's headers, the exact head the server read off the wire and
// what was logged.
TEST(HttpRequestProbe, MethodsHeadersAndWhatTheServerReceives) {
  CraftedServer server;
  auto r = get(base(server) + "/headers");
  auto* h = r.add_headers();
  h->set_key("X-Script");
  // The UTF-8 bytes for "vé" must arrive unchanged, under the lower-cased name "x-script".
  h->set_value("v\xc3\xa9");
  h = r.add_headers();
  // A name with a space is dropped and logged rather than failing the whole request.
  h->set_key("bad name");
  h->set_value("skipped");
  h = r.add_headers();
  h->set_key("Authorization");
  h->set_value("Bearer secret-token");
  // A body on a GET is not sent; the head below must carry no Content-Length.
  r.set_body("never sent");
  // Created before the request so the request's log events are among those searched below.
  tarnwick::log::Capture log;
  auto reply = request(r);
  ASSERT_TRUE(reply.has_success());
  EXPECT_EQ(reply.success().status_code(), 200u);
  EXPECT_EQ(reply.success().body(), "ok");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& x : reply.success().headers()) got.emplace_back(x.key(), x.value());
  // Grouped by name in order of first appearance, lower case; a non-ASCII value is reported empty.
  EXPECT_THAT(got, ::testing::ElementsAre(::testing::Pair("x-a", "1"), ::testing::Pair("x-a", "3"),
                                          ::testing::Pair("x-b", "2"), ::testing::Pair("x-bin", ""),
                                          ::testing::Pair("x-empty", ""), ::testing::Pair("content-length", "2"),
                                          ::testing::Pair("connection", "close")));
  // Exactly one head so far, because this server has answered only this request.
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_THAT(heads[0], ::testing::StartsWith("GET /headers HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], ::testing::HasSubstr("x-script: v\xc3\xa9\r\n"));
  EXPECT_THAT(heads[0], ::testing::Not(::testing::HasSubstr("skipped")));
  EXPECT_THAT(heads[0], ::testing::Not(::testing::HasSubstr("User-Agent")));
  EXPECT_THAT(heads[0], ::testing::Not(::testing::HasSubstr("Content-Length")));
  // The skipped header is logged; the credential never is.
  EXPECT_EQ(log.with_message("Couldn't convert the header to a valid header name").size(), 1u);
  for (const auto& e : log.events()) {
    EXPECT_THAT(e.message, ::testing::Not(::testing::HasSubstr("secret-token")));
    for (const auto& f : e.fields) EXPECT_THAT(f.value, ::testing::Not(::testing::HasSubstr("secret-token")));
  }

  // Each method, including the unusual PURGE and the lower-case "get", must appear verbatim in the
  // request line; a HEAD answer has no body, so an empty body is expected for it alone.
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "HEAD", "PURGE", "get"}) {
    auto m = get(base(server) + "/ok");
    m.set_method(method);
    auto answer = request(m);
    ASSERT_TRUE(answer.has_success()) << method;
    EXPECT_EQ(answer.success().body(), std::string(method) == "HEAD" ? "" : "hello") << method;
    EXPECT_THAT(server.heads().back(), ::testing::StartsWith(std::string(method) + " /ok HTTP/1.1\r\n"));
  }
  // An empty method or one containing a space is refused as an RPC error with code UNKNOWN instead
  // of a failure reply, so call is used directly rather than request.
  for (const char* bad : {"", "GE T"}) {
    auto m = get(base(server) + "/ok");
    m.set_method(bad);
    auto answer = call(&rpc::service::PalService::request, m);
    ASSERT_FALSE(answer) << bad;
    EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::UNKNOWN);
  }
}

TEST(HttpRequestProbe, CharsetsOfTheBody) {
  CraftedServer server;
  EXPECT_EQ(request(get(base(server) + "/latin1")).success().body(), "café €");  // iso-8859-1 is windows-1252
  EXPECT_EQ(request(get(base(server) + "/utf16")).success().body(), "hé");        // the byte order mark wins
  EXPECT_EQ(request(get(base(server) + "/unknown-charset")).success().body(), "ok ✓");
  // The invalid byte becomes U+FFFD (EF BF BD); the literal is split because a hex escape would
  // otherwise swallow the following "b".
  EXPECT_EQ(request(get(base(server) + "/bad-utf8")).success().body(), "a\xef\xbf\xbd" "b");
  // The server sends its status line in more than one piece, and the reply must still be read in
  // full.
  EXPECT_EQ(request(get(base(server) + "/split-status")).success().body(), "split");
}

TEST(HttpRequestProbe, StatusesRedirectsAndFinalUrl) {
  CraftedServer server;
  EXPECT_EQ(request(get(base(server) + "/404")).success().status_code(), 404u);
  // Ten redirects are followed down to /redirect/0, and the reported URL is the last one; eleven
  // give failure 4.
  auto chain = request(get(base(server) + "/redirect/10"));
  ASSERT_TRUE(chain.has_success());
  EXPECT_EQ(chain.success().body(), "end of chain");
  EXPECT_EQ(chain.success().url(), base(server) + "/redirect/0");
  EXPECT_EQ(request(get(base(server) + "/redirect/11")).failure(), 4);
  // A 304 is the answer itself.
  EXPECT_EQ(request(get(base(server) + "/304")).success().status_code(), 304u);
}

TEST(HttpRequestProbe, SchemePortAndTimeOuts) {
  CraftedServer server;
  // No scheme: http:// goes in front; an upper-case scheme is recognised as one.
  auto bare = get("127.0.0.1:" + std::to_string(server.port()) + "/ok");
  EXPECT_EQ(request(bare).success().body(), "hello");
  EXPECT_EQ(request(get("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/ok")).success().body(), "hello");
  // `port` replaces the URL's port, low 16 bits only; without it the URL's own port is kept.
  auto ported = get("http://127.0.0.1:1/ok");
  // Only the low 16 bits are used, so with the server on 8080 the value 73616 becomes 8080,
  // replacing the URL's port 1.
  ported.set_port(65536u + static_cast<unsigned>(server.port()));
  EXPECT_EQ(request(ported).success().body(), "hello");

  auto slow = get(base(server) + "/slow-head");
  slow.set_timeout(1);
  EXPECT_EQ(request(slow).failure(), 2);
  slow.set_timeout(0);
  EXPECT_EQ(request(slow).failure(), 2);
  // A body that stops half-way is a failure, not a short success.
  auto stall = get(base(server) + "/stall-body");
  stall.set_timeout(2);
  EXPECT_EQ(request(stall).failure(), 2);
  // A connection that closes mid-body reports failure 0, while one that stalls mid-body reports
  // the time-out code 2.
  EXPECT_EQ(request(get(base(server) + "/cut-body")).failure(), 0);
  // Nobody listening.
  EXPECT_EQ(request(get("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/")).failure(), 3);
}

TEST(HttpRequestProbe, CertificatePreCheck) {
  testing::Nginx nginx;
  const std::string port = std::to_string(nginx.https_port());
  // No scheme is given, but secure plus validate_ssl_cert still make the request use TLS with the
  // certificate check first.
  auto secure = get("localhost:" + port + "/index.html");
  secure.set_secure(true);
  secure.set_validate_ssl_cert(true);
  auto ok = request(secure);
  ASSERT_TRUE(ok.has_success());
  EXPECT_EQ(ok.success().body(), "hello from nginx\n");
  // The certificate names localhost and 127.0.0.1, not 127.0.0.2.
  auto wrong = get("https://127.0.0.2:" + port + "/");
  wrong.set_secure(true);
  wrong.set_validate_ssl_cert(true);
  tarnwick::log::Capture log;
  // A failed pre-check is reported as 1, with exactly one warning naming the URL.
  EXPECT_EQ(request(wrong).failure(), 1);
  const auto warned = log.with_message("SSL certificate validation failed for URL: https://127.0.0.2:" + port + "/");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(*warned[0].field("err"), ::testing::StartsWith("CertificateVerificationError(\"invalid peer certificate"));
  // Without validation any certificate is accepted.
  wrong.set_validate_ssl_cert(false);
  EXPECT_TRUE(request(wrong).has_success());
}

TEST(HttpRequestProbe, UnknownCertificateAuthority) {
  // The process-wide TLS provider trusts test_ca only, so a server certificate signed by this
  // other CA has no known issuer.
  testing::Nginx nginx(testing::untrusted_ca());
  const std::string url = "https://localhost:" + std::to_string(nginx.https_port()) + "/index.html";
  auto checked = get(url);
  checked.set_secure(true);
  checked.set_validate_ssl_cert(true);
  tarnwick::log::Capture log;
  EXPECT_EQ(request(checked).failure(), 1);
  const auto warned = log.with_message("SSL certificate validation failed for URL: " + url);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("err"),
            "CertificateVerificationError(\"invalid peer certificate: unable to get local issuer certificate\")");
  // Without the pre-check the request's own verification refuses the server: no connection (3).
  auto unchecked = get(url);
  // secure is left unset, so the pre-check is skipped and the https URL's own handshake rejects
  // the certificate.
  unchecked.set_validate_ssl_cert(true);
  EXPECT_EQ(request(unchecked).failure(), 3);
  // And without verification any certificate is accepted.
  unchecked.set_validate_ssl_cert(false);
  auto accepted = request(unchecked);
  ASSERT_TRUE(accepted.has_success());
  EXPECT_EQ(accepted.success().body(), "hello from nginx\n");
}

}  // namespace
}  // namespace pal
