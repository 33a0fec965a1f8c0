// Trace paths as the path-observation reply carries them.
#include <gtest/gtest.h>

#include "pal/src/rpc/utils/path_conversion.hpp"

namespace pal::rpc::utils {
namespace {

// whole_millis_f32 adds whole seconds times 1000 to the nanoseconds divided down to whole
// milliseconds, then converts to float. Here 999'999 ns is under 1 ms, so {0, 999'999} gives 0.
TEST(PathConversion, RoundTripMilliseconds) {
  EXPECT_EQ(whole_millis_f32({0, 999'999}), 0.0f);
  EXPECT_EQ(whole_millis_f32({1, 1'999'999}), 1001.0f);  // the fraction is dropped, not rounded
  EXPECT_EQ(whole_millis_f32({2, 0}), 2000.0f);
  // Past 2^24 = 16'777'216 a float cannot hold every integer: 16'777'217 lies halfway and rounds
  // to the even 16'777'216, while 16'777'219 rounds up to 16'777'220.
  EXPECT_EQ(whole_millis_f32({16'777, 216'000'000}), 16'777'216.0f);
  EXPECT_EQ(whole_millis_f32({16'777, 217'000'000}), 16'777'216.0f);  // ties to even
  EXPECT_EQ(whole_millis_f32({16'777, 219'000'000}), 16'777'220.0f);
  // Beyond 64 bits of milliseconds the sum is still exact before rounding.
  EXPECT_EQ(whole_millis_f32({UINT64_MAX, 999'999'999}), static_cast<float>(static_cast<unsigned __int128>(UINT64_MAX) * 1000 + 999));
}

// vantrel_paths_to_rpc keeps the number and order of paths, and any unset optional field becomes
// an absent field rather than a zero.
TEST(PathConversion, PathsInOrderWithAbsentTimesKept) {
  TraceNode hop;
  hop.ip_address = asio::ip::make_address("2001:DB8::1");
  // 5'400'000 ns is 5.4 ms, which truncates to the 5.0 checked below.
  hop.rtt = TraceDuration{0, 5'400'000};
  hop.ttl = 3;
  hop.sport = 33434;
  TraceNode silent;
  silent.ttl = 4;
  std::vector<TracePath> paths(3);
  paths[0].is_destination_reachable = false;
  paths[1].is_destination_reachable = true;
  paths[1].nodes = {hop, silent};
  // 999'999 ns truncates to 0 ms, yet has_rtt stays true, so a measured zero is kept apart from a
  // missing time.
  paths[1].rtt = TraceDuration{0, 999'999};
  paths[2].is_destination_reachable = false;
  const auto out = vantrel_paths_to_rpc(paths);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[0].is_destination_reachable());
  EXPECT_TRUE(out[1].is_destination_reachable());
  EXPECT_FALSE(out[2].is_destination_reachable());
  EXPECT_FALSE(out[0].has_rtt());  // absent, not 0
  EXPECT_EQ(out[0].nodes_size(), 0);
  ASSERT_TRUE(out[1].has_rtt());
  EXPECT_EQ(out[1].rtt(), 0.0f);
  ASSERT_EQ(out[1].nodes_size(), 2);
  const auto& n = out[1].nodes(0);
  // The address is written in lower case and compressed form, whatever case it was parsed from.
  EXPECT_EQ(n.ip_address(), "2001:db8::1");
  EXPECT_EQ(n.rtt(), 5.0f);
  EXPECT_EQ(n.ttl(), 3u);
  EXPECT_EQ(n.sport(), 33434u);
  EXPECT_FALSE(n.has_dport());
  const auto& m = out[1].nodes(1);
  EXPECT_FALSE(m.has_ip_address());
  EXPECT_FALSE(m.has_rtt());
  EXPECT_FALSE(m.has_sport());
  // Empty input gives an empty reply list.
  EXPECT_TRUE(vantrel_paths_to_rpc({}).empty());
}

}  // namespace
}  // namespace pal::rpc::utils
