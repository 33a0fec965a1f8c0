/*
 * Checks the broadcast channel built from BroadcastSender and BroadcastReceiver. The tests cover
 * how many receivers a send reaches, what a receiver that falls behind a 16-slot buffer is told,
 * how the channel ends after its last sender is gone, and an awaited recv that runs under asio.
 * Each receiver comes from subscribe() on a sender and sees only values sent after it subscribed.
 * try_recv answers at once with a value or a RecvError whose kind is Empty, Lagged or the closed
 * case.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <thread>

#include "pal/src/windows_wrappers/windows_api/broadcast.hpp"

namespace {

using pal::windows_wrappers::BroadcastReceiver;
using pal::windows_wrappers::BroadcastSender;
using pal::windows_wrappers::RecvError;
using Kind = RecvError::Kind;

// True only for a failed try_recv whose kind is Empty, so a Lagged or closed result never counts
// as empty.
bool empty(const std::expected<int, RecvError>& got) { return !got && got.error().kind == Kind::Empty; }

TEST(Broadcast, SendNeedsAReceiverAndALateSubscriberSeesOnlyLaterValues) {
  BroadcastSender<int> sender(16);
  // With no receiver subscribed the send fails, and its error hands the value 1 back to the
  // caller.
  auto refused = sender.send(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 1);

  auto first = sender.subscribe();
  // A successful send returns how many receivers it reached: 1 here, then 2 once late has
  // subscribed.
  EXPECT_EQ(sender.send(2).value(), 1u);
  auto late = sender.subscribe();
  EXPECT_EQ(sender.receiver_count(), 2u);
  EXPECT_EQ(sender.send(3).value(), 2u);

  EXPECT_EQ(first.try_recv().value(), 2);
  EXPECT_EQ(first.try_recv().value(), 3);
  EXPECT_TRUE(empty(first.try_recv()));
  // late subscribed after 2 was sent, so 3 is the only value it ever sees.
  EXPECT_EQ(late.try_recv().value(), 3);
  EXPECT_TRUE(empty(late.try_recv()));

  { auto gone = std::move(late); }
  // Destroying gone, which took over late's subscription, drops the count from 2 to 1 while the
  // moved-from late is still in scope, so that object no longer counts as a receiver.
  EXPECT_EQ(sender.receiver_count(), 1u);
}

TEST(Broadcast, AReceiverFarBehindIsToldHowManyItLostThenGoesOnWithTheOldest) {
  struct Case {
    int sent;
    std::uint64_t lost;  // 0: no lag
  };
  // The capacity is 16, so the loss is sent minus 16. For 17 sends value 0 is lost and 1..16
  // remain. For 48 sends 32 values are lost and 32..47 remain.
  for (const Case c : {Case{16, 0}, Case{17, 1}, Case{20, 4}, Case{48, 32}}) {
    SCOPED_TRACE(c.sent);
    BroadcastSender<int> sender(16);
    auto receiver = sender.subscribe();
    for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(sender.send(i));
    // Only an overflow yields a Lagged error first. Its skipped count and its text both carry the
    // number lost.
    if (c.lost) {
      auto lag = receiver.try_recv();
      ASSERT_FALSE(lag);
      EXPECT_EQ(lag.error().kind, Kind::Lagged);
      EXPECT_EQ(lag.error().skipped, c.lost);
      EXPECT_EQ(lag.error().text(), "channel lagged by " + std::to_string(c.lost));
    }
    // After the lag report the receiver reads the 16 newest values in order. For 20 sends that is
    // 4 through 19.
    for (int i = c.sent - 16; i < c.sent; ++i) EXPECT_EQ(receiver.try_recv().value(), i);
    EXPECT_TRUE(empty(receiver.try_recv()));
  }
}

TEST(Broadcast, ReceiversGetWhatIsQueuedThenTheEndWhenTheLastSenderGoes) {
  std::optional<BroadcastSender<int>> sender(std::in_place, 16);
  auto receiver = sender->subscribe();
  ASSERT_TRUE(sender->send(7));
  ASSERT_TRUE(sender->send(8));
  // Dropping the only sender ends the channel, but values already queued are delivered before the
  // "channel closed" error.
  sender.reset();
  EXPECT_EQ(receiver.try_recv().value(), 7);
  EXPECT_EQ(receiver.try_recv().value(), 8);
  auto end = receiver.try_recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "channel closed");
}

TEST(Broadcast, AWaitingReceiverWakesForAValueFromAnotherThreadAndSurvivesACancelledWait) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  BroadcastSender<int> sender(16);
  auto receiver = sender.subscribe();
  std::thread sending;

  auto body = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    // A wait that a timer ends first leaves the receiver as it was.
    asio::steady_timer short_timer(io, std::chrono::milliseconds(20));
    // Nothing has been sent yet, so the 20 ms timer wins and the pending recv is cancelled. If
    // recv had won, -1 would be recorded and the final comparison would fail.
    auto raced = co_await (receiver.recv() || short_timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0) got.push_back(-1);
    // The value comes from another thread after the cancelled wait, which checks that the receiver
    // still works.
    sending = std::thread([&] { (void)sender.send(5); });
    auto value = co_await receiver.recv();
    got.push_back(value.value_or(-2));
    co_return got;
  };
  auto future = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  // io.run returns only after the coroutine has received 5, so the sending thread has started and
  // can be joined. It refers to sender and must finish before sender is destroyed.
  sending.join();
  EXPECT_EQ(future.get(), std::vector<int>{5});
}

}  // namespace
