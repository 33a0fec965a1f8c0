// The kept parse of the hosts file: the resolver's line format, and a changed file seen by the next
// look-up.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "runtime/src/utils/net/hosts_file.hpp"
#include "pal/tests/support/fake_platform.hpp"

namespace pal::curl {
namespace {

using namespace tarnwick::net;

using Addresses = std::optional<std::vector<HostAddress>>;

// One file exercises every line rule at once: tabs and runs of spaces both separate fields, a CRLF
// ending is accepted, text from '#' on is dropped, and a line that starts with '#' adds nothing.
TEST(HostsFile, ReadsTheResolversFormat) {
  testing::TempTree tree;
  const auto path = tree.write("hosts",
                               "# comment line\n"
                               "127.0.0.1\tlocalhost loopback # trailing comment\n"
                               "  ::1   localhost ip6-localhost\r\n"
                               "192.0.2.7 Mixed.Example alias.example\n"
                               "192.0.2.8 mixed.example\n"
                               "192.0.2.7 mixed.example\n"
                               "2001:DB8:0:0::1 six.example\n"
                               "not-an-address broken.example\n"
                               "192.0.2.30 odd.example\n0xc000021f odd.example\n"
                               "192.0.2.9\n"
                               "#192.0.2.10 commented.example\n");
  // Built once, so the parse count checked at the end covers every look-up in the table below.
  HostsFile hosts(path.string());
  const struct {
    const char* name;
    Addresses expected;
  } cases[] = {
      {"localhost", std::vector<HostAddress>{{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}}},
      {"LOCALHOST", std::vector<HostAddress>{{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}}},
      {"loopback", std::vector<HostAddress>{{AF_INET, "127.0.0.1"}}},
      {"ip6-localhost", std::vector<HostAddress>{{AF_INET6, "::1"}}},
      // Every line naming the host counts, each address once, in the file's order.
      {"mixed.example", std::vector<HostAddress>{{AF_INET, "192.0.2.7"}, {AF_INET, "192.0.2.8"}}},
      {"alias.example", std::vector<HostAddress>{{AF_INET, "192.0.2.7"}}},
      {"six.example", std::vector<HostAddress>{{AF_INET6, "2001:db8::1"}}},
      {"broken.example", std::nullopt},
      {"odd.example", std::nullopt},  // the resolver may take the second address: left to it
      {"commented.example", std::nullopt},
      {"trailing", std::nullopt},
      {"localhost.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hosts.find(c.name), c.expected) << c.name;
  EXPECT_EQ(hosts.parses(), 1u) << "one parse serves every look-up while the file stays as it was";
}

TEST(HostsFile, AChangedFileIsSeenByTheNextLookUp) {
  testing::TempTree tree;
  const auto path = tree.write("hosts", "127.0.0.1 localhost\n");
  HostsFile hosts(path.string());
  // This first look-up parses the file, which makes one parse.
  EXPECT_EQ(hosts.find("added.example"), std::nullopt);

  // The path and name stay the same and only the contents change, yet the next look-up must still
  // parse again.
  tree.write("hosts", "127.0.0.1 localhost\n192.0.2.1 added.example\n");  // rewritten in place
  EXPECT_EQ(hosts.find("added.example"), (std::vector<HostAddress>{{AF_INET, "192.0.2.1"}}));

  const auto next = tree.write("hosts.new", "192.0.2.2 added.example\n");  // replaced, as editors do
  // The rename puts a different file at the path. The look-up after it parses that file, and the
  // entries of the earlier file disappear rather than being merged in.
  std::filesystem::rename(next, path);
  EXPECT_EQ(hosts.find("added.example"), (std::vector<HostAddress>{{AF_INET, "192.0.2.2"}}));
  EXPECT_EQ(hosts.find("localhost"), std::nullopt);

  // Once the file is gone, find answers nothing instead of falling back on the last parse it made.
  std::filesystem::remove(path);  // gone: nothing is answered from it
  EXPECT_EQ(hosts.find("added.example"), std::nullopt);
  tree.write("hosts", "192.0.2.3 added.example\n");
  EXPECT_EQ(hosts.find("added.example"), (std::vector<HostAddress>{{AF_INET, "192.0.2.3"}}));
  // The five parses are the first look-up, the in-place rewrite, the rename, the look-up on the
  // missing file and the rewritten file. The localhost look-up after the rename reuses its parse.
  EXPECT_EQ(hosts.parses(), 5u);
}

TEST(HostsFile, AnOutsizedFileIsLeftToTheResolver) {
  testing::TempTree tree;
  const std::string line = "192.0.2.1 listed.example\n";
  const auto path = tree.write("hosts", line);
  // The second argument is a byte bound on the file. The first file is 25 bytes against a bound of
  // 35, so it is parsed. Adding the 24-byte line makes 49 bytes, which is over the bound.
  HostsFile hosts(path.string(), line.size() + 10);
  EXPECT_EQ(hosts.find("listed.example"), (std::vector<HostAddress>{{AF_INET, "192.0.2.1"}}));
  tree.write("hosts", line + "192.0.2.2 other.example\n");
  // A file over the bound clears the earlier answers as well, so even a name that was already
  // listed gets nullopt.
  EXPECT_EQ(hosts.find("listed.example"), std::nullopt);
  EXPECT_EQ(hosts.find("other.example"), std::nullopt);
  EXPECT_EQ(hosts.parses(), 1u) << "a file over the bound is not parsed";
}

}  // namespace
}  // namespace pal::curl
