// GtkBackend::post needs no display: it only queues on the default main
// context. Work must run on the main thread when that context is iterated,
// never on the thread that posts it.
#include <gtest/gtest.h>

#include <glib.h>

#include <thread>
#include <vector>

#include "shell/gtk/gtk_backend.hpp"

namespace corlune::shell {
namespace {

TEST(GtkPost, RunsOnlyWhenTheMainThreadIteratesTheLoop) {
  GtkBackend backend;
  const auto main_id = std::this_thread::get_id();
  std::vector<std::thread::id> ran;

  // From the main thread: queued, not run inline.
  ASSERT_TRUE(backend.post([&] { ran.push_back(std::this_thread::get_id()); }));
  EXPECT_TRUE(ran.empty());

  // From a worker while no thread owns the default context: the worker
  // could take the context, yet must not run the work itself.
  std::thread worker([&] {
    EXPECT_TRUE(backend.post([&] { ran.push_back(std::this_thread::get_id()); }));
  });
  worker.join();
  EXPECT_EQ(ran.size(), 0u);

  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(ran, (std::vector<std::thread::id>{main_id, main_id}));
}

}  // namespace
}  // namespace corlune::shell
