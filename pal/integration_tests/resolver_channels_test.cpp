// The probe's kept resolver channels: reused between look-ups, started again when the resolver
// configuration changes, one look-up per channel at a time (look-ups from this machine's hosts file).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pal/src/curl/host_lookup.hpp"
#include "pal/src/curl/resolver_channels.hpp"
#include "pal/tests/support/fake_platform.hpp"

namespace pal::curl {
namespace {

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
        auto found = lookup_host("localhost", false, http::Bounds{});
        if (!found || *found != "127.0.0.1") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace pal::curl
