// The broadcast channel the WLAN client publishes on: only present receivers get values, each its
// own copy in order; a receiver that falls behind learns how many it lost.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <thread>

#include "pal/src/windows_wrappers/windows_api/broadcast.hpp"

namespace pal::windows_wrappers {
namespace {

TEST(Broadcast, ReceiversSeeOnlyLaterValuesAndLearnOfLag) {
  BroadcastSender<int> sender(16);
  EXPECT_EQ(sender.send(1).error(), 1);  // nobody listens: the value comes back
  auto early = sender.subscribe();
  for (int v = 0; v < 20; ++v) EXPECT_EQ(*sender.send(v), 1u);
  auto late = sender.subscribe();
  EXPECT_EQ(sender.receiver_count(), 2u);
  EXPECT_EQ(late.try_recv().error().kind, RecvError::Kind::Empty);

  auto lag = early.try_recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, RecvError::Kind::Lagged);
  EXPECT_EQ(lag.error().text(), "channel lagged by 4");
  for (int v = 4; v < 20; ++v) EXPECT_EQ(*early.try_recv(), v);
  EXPECT_EQ(early.try_recv().error().kind, RecvError::Kind::Empty);
  { auto gone = std::move(late); }
  EXPECT_EQ(sender.receiver_count(), 1u);
}

TEST(Broadcast, ClosingDeliversWhatIsQueuedFirst) {
  auto sender = std::make_unique<BroadcastSender<int>>(16);
  auto receiver = sender->subscribe();
  (void)sender->send(7);
  sender.reset();
  EXPECT_EQ(*receiver.try_recv(), 7);
  EXPECT_EQ(receiver.try_recv().error().text(), "channel closed");
}

TEST(Broadcast, CoroutineWaitsForAValueFromAnotherThread) {
  // The loop outlives the receiver: the receiver's wait channel belongs to the loop's services.
  asio::io_context loop;
  BroadcastSender<int> sender(16);
  auto receiver = sender.subscribe();
  auto got = asio::co_spawn(loop, receiver.recv(), asio::use_future);
  // Sent before or during the wait: either way the waiting coroutine gets it.
  std::thread other([&] { (void)sender.send(42); });
  loop.run();
  other.join();
  auto value = got.get();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);
}

}  // namespace
}  // namespace pal::windows_wrappers
