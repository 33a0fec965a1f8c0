// The URL rules the probes rely on, as a table: input (and base) to href or error text.
#include <gtest/gtest.h>

#include "pal/src/url/url.hpp"

#include <string>

namespace pal::url {
namespace {

// One table row: an input URL, an optional base to resolve it against, and the expected
// serialisation or error text.
struct Case {
  const char* input;
  const char* base;      // nullptr: no base
  const char* expected;  // the href, or "!" followed by the error text
};

// base_url lives for the whole call so the pointer to it stays valid during the second parse; a
// base that fails to parse gives "!bad base", which no input error produces.
std::string outcome(const Case& c) {
  std::expected<Url, ParseError> base_url;
  const Url* base = nullptr;
  if (c.base) {
    base_url = parse(c.base);
    if (!base_url) return "!bad base";
    base = &*base_url;
  }
  auto parsed = parse(c.input, base);
  if (!parsed) return "!" + std::string(text(parsed.error()));
  return parsed->serialize();
}

TEST(UrlRules, ParseAndSerialise) {
  const Case cases[] = {
      {"http://example.com", nullptr, "http://example.com/"},
      {"HTTPS://Example.COM:443/a", nullptr, "https://example.com/a"},
      {"http://example.com:80/", nullptr, "http://example.com/"},
      {"http://example.com:8080/p?", nullptr, "http://example.com:8080/p?"},
      {"http://h/p#f", nullptr, "http://h/p#f"},
      {"  http://h/a\tb\n ", nullptr, "http://h/ab"},
      {"http://h/a b\"<>`{}", nullptr, "http://h/a%20b%22%3C%3E%60%7B%7D"},
      {"http://h/?q=a b'", nullptr, "http://h/?q=a%20b%27"},
      {"http://h/#a b", nullptr, "http://h/#a%20b"},
      {"http://h/a/./b/../c", nullptr, "http://h/a/c"},
      {"http://h/%2e%2E/x", nullptr, "http://h/x"},
      {"http:\\\\h\\a", nullptr, "http://h/a"},
      {"http://user:p%40ss@h/", nullptr, "http://user:p%40ss@h/"},
      {"http://us er:pa:ss@h/", nullptr, "http://us%20er:pa%3Ass@h/"},
      {"http://a@b@h/", nullptr, "http://a%40b@h/"},
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://2130706433/", nullptr, "http://127.0.0.1/"},
      {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
      {"http://[::1]:8443/", nullptr, "http://[::1]:8443/"},
      {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", nullptr, "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.0.2.1]/", nullptr, "http://[::ffff:c000:201]/"},
      {"http://bücher.example/", nullptr, "http://xn--bcher-kva.example/"},
      {"http://EXAMPLE.com./", nullptr, "http://example.com./"},
      {"ftp://h/", nullptr, "ftp://h/"},
      {"ftp://h:21/", nullptr, "ftp://h/"},
      {"proxy.corp:8080", nullptr, "proxy.corp:8080"},
      {"socks5://p:1080", nullptr, "socks5://p:1080"},
      {"mailto:a@b", nullptr, "mailto:a@b"},
      {"file:///etc/hosts", nullptr, "file:///etc/hosts"},
      // errors, with the messages callers quote
      {"10.0.0.1:3128", nullptr, "!relative URL without a base"},
      {"", nullptr, "!relative URL without a base"},
      {"http://", nullptr, "!empty host"},
      {"http://user@/", nullptr, "!empty host"},
      {"http://h:99999/", nullptr, "!invalid port number"},
      {"http://h:8a/", nullptr, "!invalid port number"},
      {"http://[::1/", nullptr, "!invalid IPv6 address"},
      {"http://[1:2:3]/", nullptr, "!invalid IPv6 address"},
      {"http://256.0.0.1/", nullptr, "!invalid IPv4 address"},
      {"http://1.2.3.4.5/", nullptr, "!invalid IPv4 address"},
      {"http://a<b/", nullptr, "!invalid domain character"},
      {"http://a%25b/", nullptr, "!invalid domain character"},
      {"http://xn--a/", nullptr, "!invalid international domain name"},
      // resolving against a base, as redirects do
      {"../b", "http://h/a/c", "http://h/b"},
      {"/x?y", "https://h:8443/a/b", "https://h:8443/x?y"},
      {"//other/p", "https://h/a", "https://other/p"},
      {"https://x/", "http://h/a", "https://x/"},
      {"?q", "http://h/a/b?z#f", "http://h/a/b?q"},
      {"#g", "http://h/a?z", "http://h/a?z#g"},
      {"", "http://h/a?z#f", "http://h/a?z"},
      {"c", "http://h/a/b", "http://h/a/c"},
      {"http:c", "http://h/a/b", "http://h/a/c"},
      {"x", "mailto:a@b", "!relative URL with a cannot-be-a-base base"},
  };
  // The message names the input and the base, since rows repeat inputs.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c), c.expected) << "input: " << c.input << " base: " << (c.base ? c.base : "none");
  }
}

TEST(UrlRules, Components) {
  // The host comes back lowercased, and 8443 is kept because it is not the default port for https.
  auto u = parse("https://us:pw@Host.example:8443/p/q?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "us");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(*u->host, "host.example");
  EXPECT_EQ(*u->port, 8443);
  EXPECT_EQ(u->path_text(), "/p/q");
  EXPECT_EQ(*u->query, "x=1");
  EXPECT_EQ(u->serialize_without_credentials(), "https://host.example:8443/p/q?x=1#f");

  // A bare host and port parses with "proxy.corp" as scheme and no host, so no port can be set on
  // it.
  auto proxy = parse("proxy.corp:8080");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->scheme, "proxy.corp");
  EXPECT_FALSE(proxy->host);
  EXPECT_FALSE(proxy->can_take_port());

  // Setting the scheme's default port clears the port instead of storing 443.
  u->set_port(443);
  EXPECT_FALSE(u->port);
  // Only the credentials before the first @ are removed, even without a scheme; a later @ in the
  // path stays.
  EXPECT_EQ(strip_credentials("http://a:b@h/x"), "http://h/x");
  EXPECT_EQ(strip_credentials("u:p@h:1/x@y"), "h:1/x@y");
}

}  // namespace
}  // namespace pal::url
