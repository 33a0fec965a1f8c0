#include <gtest/gtest.h>

#include <thread>

#include "pal/src/roaming/roam_event_store.hpp"
#include "pal/tests/support/log_capture.hpp"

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
