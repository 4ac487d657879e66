#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "shell/api/oneshot.hpp"
#include "shell/core/worker_pool.hpp"

namespace corlune::shell {
namespace {

using namespace std::chrono_literals;

// A task that blocks until a later task runs must not starve it: two
// concurrent installs each wait on the network for minutes.
TEST(WorkerPool, BlockedTaskDoesNotStarveLaterTasks) {
  WorkerPool pool;
  auto [tx, rx] = one_shot_channel<int>();
  auto rx_slot = std::make_shared<OneShotReceiver<int>>(std::move(rx));
  std::atomic<bool> first_saw_value{false};
  TaskHandle first = pool.spawn([&, rx_slot] {
    bool timed_out = false;
    first_saw_value = rx_slot->recv_for(5s, &timed_out).has_value();
  });
  auto tx_slot = std::make_shared<OneShotSender<int>>(std::move(tx));
  TaskHandle second = pool.spawn([tx_slot] { tx_slot->send(1); });
  second.wait();
  first.wait();
  EXPECT_TRUE(first_saw_value);
}

TEST(WorkerPool, HandleReportsCompletionAndDroppingItKeepsTheTask) {
  WorkerPool pool;
  std::atomic<int> ran{0};
  auto [tx, rx] = one_shot_channel<int>();
  auto slot = std::make_shared<OneShotSender<int>>(std::move(tx));
  { (void)pool.spawn([&, slot] { ++ran; slot->send(1); }); }  // handle dropped at once
  EXPECT_TRUE(rx.recv().has_value());
  TaskHandle h = pool.spawn([&] { ++ran; });
  h.wait();
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(ran.load(), 2);
}

TEST(WorkerPool, ThrowingTaskFinishesAndPoolGoesOn) {
  WorkerPool pool;
  TaskHandle bad = pool.spawn([] { throw std::runtime_error("boom"); });
  bad.wait();
  std::atomic<bool> ok{false};
  pool.spawn([&] { ok = true; }).wait();
  EXPECT_TRUE(ok);
}

TEST(WorkerPool, IdleWorkersEnd) {
  WorkerPool pool(20ms);
  pool.spawn([] {}).wait();
  for (int i = 0; i < 100 && pool.worker_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.worker_count(), 0);
}

}  // namespace
}  // namespace corlune::shell
