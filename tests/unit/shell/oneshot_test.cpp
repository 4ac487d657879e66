/*
 * Checks a one-shot channel, made of a sender that delivers at most one value and a receiver that
 * waits for it, and how each side learns that the other is gone.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "shell/api/oneshot.hpp"

namespace corlune::shell {
namespace {

TEST(OneShot, ValueSentFromAnotherThreadArrives) {
  auto [tx, rx] = one_shot_channel<std::string>();
  // send returns an empty optional once the value is handed over, and recv blocks until it
  // arrives.
  std::thread t([tx = std::move(tx)]() mutable { EXPECT_FALSE(tx.send("png").has_value()); });
  auto got = rx.recv();
  t.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "png");
}

TEST(OneShot, DroppedSenderClosesTheChannel) {
  auto [tx, rx] = one_shot_channel<int>();
  std::thread t([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  t.join();
  EXPECT_FALSE(rx.recv().has_value());
}

TEST(OneShot, SendAfterReceiverGoneGivesTheValueBack) {
  auto [tx, rx] = one_shot_channel<int>();
  { auto gone = std::move(rx); }
  // With the receiver destroyed, send hands the value back in the optional instead of dropping it.
  auto back = tx.send(7);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, 7);
}

TEST(OneShot, SenderWorksOnlyOnce) {
  auto [tx, rx] = one_shot_channel<int>();
  EXPECT_FALSE(tx.send(1).has_value());
  // A second send fails the same way and returns its own value, while the receiver still gets only
  // the first.
  EXPECT_EQ(tx.send(2), std::optional<int>(2));
  EXPECT_EQ(rx.recv(), std::optional<int>(1));
}

TEST(OneShot, RecvForTellsTimeoutFromClosed) {
  auto [tx, rx] = one_shot_channel<int>();
  bool timed_out = false;
  EXPECT_FALSE(rx.recv_for(std::chrono::milliseconds(20), &timed_out).has_value());
  EXPECT_TRUE(timed_out);
  { auto gone = std::move(tx); }
  // Once the sender is gone, recv_for reports the channel closed and sets timed_out to false.
  EXPECT_FALSE(rx.recv_for(std::chrono::milliseconds(20), &timed_out).has_value());
  EXPECT_FALSE(timed_out);
}

}  // namespace
}  // namespace corlune::shell
