/*
 * Tests the roam tracker coroutine by pushing WLAN notifications into a broadcast channel, closing
 * it, running the coroutine to its end on an io_context and collecting the RoamEvents it sent. The
 * tests check one event per resolved roam or reconnection, that a receiver falling behind is
 * logged and tracking goes on, and that starting tracking without a WLAN client fails while the
 * store is still published.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "pal/src/roaming/roam_tracking.hpp"
#include "pal/tests/support/log_capture.hpp"

namespace {

using namespace pal::roaming;
using pal::wlan::AcmNotification;
using pal::wlan::MsmNotification;
using pal::wlan::WlanNotification;
using pal::windows_wrappers::BroadcastSender;

// The notification carries data with a reason code only when one is given; otherwise its data
// stays empty.
WlanNotification msm(MsmNotification::Kind kind, std::optional<std::uint32_t> reason = std::nullopt) {
  MsmNotification n{kind, std::nullopt, 0};
  if (reason) {
    pal::windows_wrappers::WlanMsmNotificationData data;
    data.wlan_reason_code = *reason;
    n.data = pal::wlan::WlanMsmNotificationDataWrapper{data};
  }
  return {n};
}

// Only connection start and completion get connection data with a reason code, defaulting to 0,
// which counts as success for a completion.
WlanNotification acm(AcmNotification::Kind kind, std::uint32_t reason = 0) {
  AcmNotification n{kind, std::nullopt, {}};
  if (kind == AcmNotification::Kind::ConnectionStart || kind == AcmNotification::Kind::ConnectionComplete) {
    pal::windows_wrappers::WlanConnectionNotificationData data;
    data.wlan_reason_code = reason;
    n.data = pal::windows_wrappers::AcmNotificationDataWrapper::from(data);
  }
  return {n};
}

// Only code 5 has text, so code 77 in the first test ends up in the module-and-number fallback
// message.
std::optional<std::string> tracker_reason_text(std::uint32_t code) {
  if (code == 5) return "The network is not available";
  return std::nullopt;
}

// Feeds the notifications to a tracker, then closes the channel; the events it sent.
std::vector<tarnwick::RoamEvent> track(const std::vector<WlanNotification>& notifications) {
  // The inlet holds 16 notifications and the outlet 64 events; all notifications are queued before
  // the tracker runs.
  asio::io_context io;
  std::optional<BroadcastSender<WlanNotification>> inlet(std::in_place, 16);
  auto receiver = inlet->subscribe();
  BroadcastSender<tarnwick::RoamEvent> outlet(64);
  auto events = outlet.subscribe();
  for (const auto& n : notifications) EXPECT_TRUE(inlet->send(n));
  // Dropping the only sender closes the channel, so the tracker's receive ends after the queued
  // values and the coroutine can finish, letting io.run return.
  inlet.reset();
  // use_future makes done.get rethrow anything the coroutine threw.
  auto done = asio::co_spawn(io, track_roam_events(std::move(receiver), std::move(outlet), &tracker_reason_text), asio::use_future);
  io.run();
  done.get();
  std::vector<tarnwick::RoamEvent> out;
  while (auto e = events.try_recv()) out.push_back(*e);
  return out;
}

TEST(RoamTracker, EmitsOneEventPerEndedRoamOrReconnectionAndStartsAfreshAfterIt) {
  pal::testing::LogCapture logs;
  using M = MsmNotification::Kind;
  using A = AcmNotification::Kind;
  // The first roam resolves and sends event 0; the reconnection fails with code 5 for event 1; the
  // following completion finds the tracker back in Init and changes nothing; the last roam fails
  // with code 77 for event 2.
  auto events = track({msm(M::RoamingStart), msm(M::Authenticating), msm(M::Connected), msm(M::RoamingEnd),
                       // The completion that ends a reconnection starts nothing from Init.
                       acm(A::ConnectionStart), msm(M::Authenticating), acm(A::ConnectionComplete, 5),
                       acm(A::ConnectionComplete, 0), msm(M::RoamingStart), msm(M::Authenticating),
                       msm(M::Disconnected, 77)});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].reason(), tarnwick::ROAM_REASON_ROAM_COMPLETED);
  EXPECT_FALSE(events[0].has_message());
  EXPECT_EQ(events[1].reason(), tarnwick::ROAM_REASON_CONNECTION_FAILED);
  EXPECT_EQ(events[1].message(), "The network is not available");
  EXPECT_EQ(events[2].reason(), tarnwick::ROAM_REASON_ROAM_FAILED_RETRYING);
  EXPECT_EQ(events[2].message(), "Media Specific Module error code 77");
  EXPECT_TRUE(logs.has(tarnwick::log::Level::Info, "Roaming state transition Init -> Roam(AttemptingConnection)"));
  EXPECT_TRUE(logs.has(tarnwick::log::Level::Info, "Roaming state Roam(Resolved(UnqualifiedSuccess)) is terminal"));
}

// Twenty-two notifications in a 16-slot channel overwrite the six oldest, so the tracker's first
// receive fails with a lag; the two roaming notifications are among the 16 still held and still
// produce one completed roam.
TEST(RoamTracker, ALagIsLoggedAndTrackingGoesOnWithWhatIsStillHeld) {
  pal::testing::LogCapture logs;
  std::vector<WlanNotification> flood(20, msm(MsmNotification::Kind::SignalQualityChange));
  flood.push_back(msm(MsmNotification::Kind::RoamingStart));
  flood.push_back(msm(MsmNotification::Kind::RoamingEnd));
  auto events = track(flood);
  EXPECT_TRUE(logs.has(tarnwick::log::Level::Error, "Failed to receive roaming event from inlet"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason(), tarnwick::ROAM_REASON_ROAM_COMPLETED);
}

// Even when the start fails, the store is published, so a second start reports success and take
// returns the empty store.
TEST(RoamTracker, StartingWithoutTheWlanClientFailsAndKeepsTheEmptyStore) {
  asio::io_context io;
  auto started = start_roam_tracking(io.get_executor());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "Failed to start tracking roam events - the WLAN client is not initialised");
  EXPECT_TRUE(roam_store_is_set());
  EXPECT_TRUE(start_roam_tracking(io.get_executor()));  // published already: nothing more is started
  EXPECT_TRUE(take_roam_events().empty());
}

}  // namespace
