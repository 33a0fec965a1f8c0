// The probe's kept resolver channels: reused between look-ups, started again when the resolver
// configuration changes, one look-up per channel at a time (look-ups from this machine's hosts file).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "runtime/src/utils/net/host_lookup.hpp"
#include "runtime/src/utils/net/resolver_channels.hpp"
#include "pal/tests/support/fake_platform.hpp"

namespace pal::curl {
namespace {

using namespace tarnwick::net;

TEST(ResolverChannels, KeptUntilTheConfigurationChanges) {
  testing::TempTree tree;
  const auto conf = tree.write("resolv.conf", "nameserver 192.0.2.53\n");
  ResolverChannels pool({conf.string(), (tree.root() / "absent.conf").string()}, 1);
  ares_channel first = nullptr;
  {
    auto lease = pool.take();
    ASSERT_TRUE(lease.has_value()) << lease.error();
    first = lease->get();
    lease->keep();
  }
  EXPECT_EQ(pool.generation(), 1u);
  {
    auto again = pool.take();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->get(), first) << "an idle channel is reused";
    // A second look-up at the same time gets a channel of its own.
    auto other = pool.take();
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->get(), again->get());
    // Both go back; one of them stays idle, the other, beyond the idle bound of one, is destroyed.
    again->keep();
    other->keep();
  }
  EXPECT_EQ(pool.generation(), 1u);

  // Changed, added and removed files each start the pool again.
  tree.write("resolv.conf", "nameserver 192.0.2.54\nnameserver 192.0.2.55\n");
  ASSERT_TRUE(pool.take().has_value());
  EXPECT_EQ(pool.generation(), 2u);
  tree.write("absent.conf", "options ndots:2\n");
  ASSERT_TRUE(pool.take().has_value());
  EXPECT_EQ(pool.generation(), 3u);
  std::filesystem::remove(conf);
  ASSERT_TRUE(pool.take().has_value());
  EXPECT_EQ(pool.generation(), 4u);
  ASSERT_TRUE(pool.take().has_value());
  EXPECT_EQ(pool.generation(), 4u);
}

TEST(ResolverChannels, ConcurrentLookUpsFromTheHostsFile) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto found = lookup_host("localhost", false, Bounds{});
        if (!found || *found != "127.0.0.1") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// In a child process with a mount namespace of its own, a hosts file of the test is bound over
// /etc/hosts; the look-ups answer from it and see it change. Only names the file lists are asked for,
// so nothing goes to the machine's DNS server.
TEST(ResolverChannels, LookUpsFollowTheHostsFile) {
  testing::TempTree tree;
  const auto hosts = tree.write("hosts", "192.0.2.10 changing.test\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    auto expect = [](const char* name, bool ipv6, const char* address, int code) {
      const auto found = lookup_host(name, ipv6, Bounds{});
      if (!found || *found != address) {
        std::fprintf(stderr, "%s: %s\n", name, found ? found->c_str() : found.error().text.c_str());
        ::_exit(code);
      }
    };
    expect("changing.test", false, "192.0.2.10", 1);
    expect("CHANGING.test", false, "192.0.2.10", 2);
    tree.write("hosts",
               "192.0.2.11 changing.test\n"
               "192.0.2.12 both.test\n2001:db8::12 both.test\n"
               "192.0.2.13 two.test\n192.0.2.13 two.test\n");
    expect("changing.test", false, "192.0.2.11", 3);
    expect("both.test", false, "192.0.2.12", 4);
    expect("both.test", true, "2001:db8::12", 5);
    expect("two.test", true, "192.0.2.13", 6);  // no IPv6 address listed: the one there is
    // Several addresses of the wanted family: the resolver orders them, as before the kept parse.
    tree.write("hosts", "192.0.2.21 several.test\n192.0.2.22 several.test\n");
    const auto several = lookup_host("several.test", false, Bounds{});
    ::_exit(several && (*several == "192.0.2.21" || *several == "192.0.2.22") ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of the test's own (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the look-up that failed is named on standard error";
}

}  // namespace
}  // namespace pal::curl
