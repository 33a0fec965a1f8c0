#include "runtime/src/utils/clock.hpp"
#include "runtime/src/utils/printable.hpp"
#include "runtime/src/utils/report_throttle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace tarnwick::utils {
namespace {

using namespace std::chrono_literals;

TEST(ReportThrottle, FirstEventAtOnceThenOneReportAnIntervalCountingTheRest) {
  ManualMonotonicClock clock;
  ReportThrottle throttle(1min, clock);
  EXPECT_EQ(throttle.note(), 1u);
  // Within the interval every event is only counted, up to its last instant.
  for (int i = 0; i < 4; ++i) {
    clock.advance(10s);
    EXPECT_EQ(throttle.note(), std::nullopt) << i;
  }
  clock.advance(19s);
  EXPECT_EQ(throttle.note(), std::nullopt);
  // A minute after the last report the next event is reported with those counted before it.
  clock.advance(1s);
  EXPECT_EQ(throttle.note(), 6u);
  EXPECT_EQ(throttle.note(), std::nullopt);
  // The interval runs from that report, not from the first; after a quiet hour the next event is
  // reported at once, with the one counted before the pause.
  clock.advance(59s);
  EXPECT_EQ(throttle.note(), std::nullopt);
  clock.advance(1h);
  EXPECT_EQ(throttle.note(), 3u);
}

TEST(ReportThrottle, EventsFromManyThreadsAreEachCountedOnce) {
  ManualMonotonicClock clock;
  ReportThrottle throttle(1min, clock);
  constexpr int threads = 8;
  constexpr int per_thread = 20000;
  std::atomic<std::uint64_t> reported{0};
  std::atomic<int> reports{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        if (auto n = throttle.note()) {
          reported += *n;
          ++reports;
        }
      }
    });
  }
  // The clock moves while they note, so that several reports race with the events.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(1ms);
    clock.advance(1min);
  }
  for (auto& w : workers) w.join();
  clock.advance(1min);
  reported += throttle.note().value_or(0);
  EXPECT_EQ(reported.load(), std::uint64_t{threads} * per_thread + 1);
  EXPECT_LE(reports.load(), 6);
}

TEST(PrintableText, ControlsAndBytesThatAreNotUtf8AreEscapedAndTheTextCutWhole) {
  const std::string long_path = "/" + std::string(300, 'a');
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string printable;
  } cases[] = {
      {"/tarnwick.Pal/EnableApScan", 256, "/tarnwick.Pal/EnableApScan"},
      {"/x\n2026-12-17 WARN forged\r\x1b[2J", 256, "/x\\x0a2026-12-17 WARN forged\\x0d\\x1b[2J"},
      {std::string("/nul\0\x7f", 6), 256, "/nul\\x00\\x7f"},
      {"/c1 \xc2\x9b" "2J \xc3\xa9", 256, "/c1 \\xc2\\x9b2J \xc3\xa9"},  // U+009B (CSI) escaped, é kept
      {"/bad\xff\xc3", 256, "/bad\\xff\\xc3"},
      // The cut: 256 bytes at most, never inside a character or an escape.
      {long_path, 256, long_path.substr(0, 256)},
      {std::string(255, 'a') + "\xc3\xa9", 256, std::string(255, 'a')},
      {std::string(254, 'a') + "\xe2\x82\xac", 256, std::string(254, 'a')},
      {std::string(253, 'a') + "\xe2\x82\xac", 256, std::string(253, 'a') + "\xe2\x82\xac"},
      {std::string(253, 'a') + "\n", 256, std::string(253, 'a')},
      {std::string(252, 'a') + "\n", 256, std::string(252, 'a') + "\\x0a"},
      {std::string(250, 'a') + "\xc2\x9b", 256, std::string(250, 'a')},  // the two escapes of a C1 control go together
      {std::string(248, 'a') + "\xc2\x9b", 256, std::string(248, 'a') + "\\xc2\\x9b"},
  };
  for (const auto& c : cases) {
    const std::string printable = escape_controls(c.text, c.max_bytes);
    EXPECT_EQ(printable, c.printable) << c.text;
    EXPECT_LE(printable.size(), c.max_bytes);
  }
}

}  // namespace
}  // namespace tarnwick::utils
