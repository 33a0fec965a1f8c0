#include <gtest/gtest.h>

#include <thread>

#include "pal/src/roaming/roam_event_store.hpp"
#include "pal/tests/support/log_capture.hpp"
#include "runtime/src/utils/text_cut.hpp"
#include "testing/peak_growth.hpp"

namespace {

using namespace pal::roaming;
using tarnwick::log::Level;

tarnwick::RoamEvent event(int reason, std::optional<std::string> message = std::nullopt) {
  tarnwick::RoamEvent e;
  e.set_reason(static_cast<tarnwick::RoamReason>(reason));
  if (message) e.set_message(*message);
  return e;
}

std::vector<std::string> messages(const std::vector<tarnwick::RoamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.has_message() ? e.message() : "<none>");
  return out;
}

TEST(RoamEventStore, PreservedEventsGoAheadInTheirOrderAndComeBackUnchanged) {
  RoamEventStore store;
  store.append(event(3, "C"));
  store.preserve({event(1, "A"), event(5, "B")});  // 5 has no name: kept as it is
  auto taken = store.take();
  EXPECT_EQ(messages(taken), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(taken[1].reason(), 5);
  EXPECT_TRUE(store.take().empty());

  pal::testing::LogCapture logs;
  store.preserve({});
  EXPECT_TRUE(logs.has(Level::Info, "New events list []"));
  EXPECT_TRUE(store.take().empty());
}

TEST(RoamEventStore, HoldsAtMostItsCapacityDroppingTheOldestWithAWarning) {
  pal::testing::LogCapture logs;
  RoamEventStore store;
  for (int i = 0; i <= static_cast<int>(RoamEventStore::kCapacity); ++i) store.append(event(3, std::to_string(i)));
  EXPECT_TRUE(logs.has(Level::Warn, "Roam event store is full, dropped the 1 oldest events"));
  auto taken = store.take();
  ASSERT_EQ(taken.size(), RoamEventStore::kCapacity);
  EXPECT_EQ(taken.front().message(), "1");
  EXPECT_EQ(taken.back().message(), "1000");

  // Handed-back events are the oldest, so they are the ones to go.
  RoamEventStore small(3);
  small.append(event(3, "new"));
  small.preserve({event(1, "a"), event(1, "b"), event(1, "c")});
  EXPECT_EQ(messages(small.take()), (std::vector<std::string>{"b", "c", "new"}));
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A script hands back events of a megabyte each, a few a call: each keeps a kilobyte of its
// message, the store its byte bound, and each line that repeats them its 16 KiB.
TEST(RoamEventStore, EventsHandedBackKeepAKilobyteAndTheirLinesStayBounded) {
  pal::testing::LogCapture logs;
  RoamEventStore store;
  // A three-byte character: the kilobyte ends on the character boundary before it.
  const std::string message = repeated("\xe2\x82\xac", 1000 * 1000 / 3);
  const std::string kept = repeated("\xe2\x82\xac", 341) + " [cut]";
  ASSERT_EQ(tarnwick::utils::cut_text(message, RoamEventStore::kPreservedMessageBytes), kept);
  {
    tarnwick::testing::PeakGrowth growth;
    for (int call = 0; call < 25; ++call) {
      std::vector<tarnwick::RoamEvent> events;
      for (int k = 0; k < 4; ++k) events.push_back(event(1 + k, message));
      store.preserve(std::move(events));
    }
    // One call's own events (4 MB) and little more: neither what is kept nor the lines grow with
    // the number of calls.
    EXPECT_LE(growth.mib(), 6u);
  }
  std::size_t lines = 0;
  for (const auto& e : logs.events()) {
    if (!e.message.starts_with("New events list ")) continue;
    ++lines;
    EXPECT_LE(e.message.size(), tarnwick::utils::kDataBytesEchoed);
  }
  EXPECT_EQ(lines, 25u);
  const auto last = logs.events().back().message;
  EXPECT_TRUE(last.starts_with("New events list [RoamEvent { reason: ConnectionCompleted, message: Some(\"\xe2\x82\xac")) << last.substr(0, 80);
  // The first events whole, then how many were left out: together every event the store holds.
  const auto left_out_at = last.rfind(", .. ");
  ASSERT_NE(left_out_at, std::string::npos);
  EXPECT_TRUE(last.ends_with(" more]"));
  std::size_t shown = 0;
  for (auto at = last.find("RoamEvent {"); at != std::string::npos; at = last.find("RoamEvent {", at + 1)) ++shown;
  EXPECT_GT(shown, 5u);
  EXPECT_EQ(shown + std::stoul(last.substr(left_out_at + 5)), 100u);

  auto taken = store.take();
  ASSERT_EQ(taken.size(), 100u);
  for (const auto& e : taken) EXPECT_EQ(e.message(), kept);
  EXPECT_EQ(taken[1].reason(), 2);
}

TEST(RoamEventStore, BoundedInMessageBytesDroppingTheOldest) {
  pal::testing::LogCapture logs;
  // Room for 10 bytes of messages.
  RoamEventStore store(1000, 10);
  store.append(event(3, "1234"));
  store.append(event(3, "5678"));
  store.preserve({event(1, "ab")});  // 10 bytes: all stay
  EXPECT_FALSE(logs.has_prefix(Level::Warn, "Roam event store is full"));
  store.append(event(3, "9"));  // 11: the handed-back one, the oldest, goes
  EXPECT_TRUE(logs.has(Level::Warn, "Roam event store is full, dropped the 1 oldest events"));
  EXPECT_EQ(messages(store.take()), (std::vector<std::string>{"1234", "5678", "9"}));
  // Taken events no longer count.
  store.append(event(3, "0123456789"));
  store.append(event(3));
  EXPECT_EQ(messages(store.take()), (std::vector<std::string>{"0123456789", "<none>"}));
}

// What the tracker reports is stored as it comes, and handed back unchanged it comes back the same.
TEST(RoamEventStore, SystemEventsAreKeptAsTheyCome) {
  RoamEventStore store;
  const std::string long_reason = repeated("r", 2000);
  store.append(event(7, long_reason));
  store.append(event(2, "The network is not available"));
  store.append(event(3));
  auto taken = store.take();
  EXPECT_EQ(messages(taken), (std::vector<std::string>{long_reason, "The network is not available", "<none>"}));
  store.preserve({taken[1], taken[2]});
  auto again = store.take();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].SerializeAsString(), taken[1].SerializeAsString());
  EXPECT_EQ(again[1].SerializeAsString(), taken[2].SerializeAsString());
}

TEST(RoamEventStore, BeforeTrackingStartsTakeIsEmptyAndPreservedEventsAreDropped) {
  pal::testing::LogCapture logs;
  EXPECT_TRUE(take_roam_events().empty());
  preserve_roam_events({event(1, "lost")});
  EXPECT_TRUE(logs.has(Level::Error, "Failed to preserve roam events when tracking has not yet started"));
  EXPECT_TRUE(logs.has_prefix(Level::Trace, "Preserving (1) events\n["));
  EXPECT_FALSE(roam_store_is_set());

  // Two concurrent starts publish one store.
  std::atomic<int> published = 0;
  std::thread a([&] { published += publish_roam_store(); });
  std::thread b([&] { published += publish_roam_store(); });
  a.join();
  b.join();
  EXPECT_EQ(published.load(), 1);
  roam_store()->append(event(3));
  preserve_roam_events({event(1, "kept")});
  EXPECT_EQ(messages(take_roam_events()), (std::vector<std::string>{"kept", "<none>"}));
}

TEST(RoamEventStore, ReasonNames) {
  const std::vector<std::pair<int, std::string_view>> names = {
      {0, "Unspecified"},   {1, "ConnectionCompleted"}, {2, "ConnectionFailed"}, {3, "RoamCompleted"},
      {4, "RoamFailedRetrying"}, {5, "Unspecified"}, {7, "Disconnected"}, {-1, "Unspecified"}};
  for (const auto& [reason, name] : names) EXPECT_EQ(roam_event_reason_name(reason), name) << reason;
}

}  // namespace
