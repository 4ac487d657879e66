#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "shell/core/process_tree.hpp"
#include "shell/core/starting_process_watch.hpp"

namespace corlune::shell {
namespace {

using Update = StartingProcessWatch::Update;

struct Step {
  std::set<pid_t> present;
  Update expected;
};

struct WatchCase {
  const char* what;
  bool load_started;  // the navigation's load started (a top-level one)
  std::set<pid_t> at_begin;
  std::vector<Step> steps;
};

// Processes 10 and 11 stand before the navigation; a quiet limit of 3.
TEST(StartingProcessWatch, EndsWhenAProcessStartedSinceHasGone) {
  const std::vector<WatchCase> cases = {
      {"the started process ends",
       true,
       {10, 11},
       {{{10, 11, 20}, Update::waiting}, {{10, 11}, Update::ended}, {{10, 11}, Update::stopped}}},
      {"a process standing before ends: not the navigation's",
       true,
       {10, 11},
       {{{10, 11, 20}, Update::waiting}, {{11, 20}, Update::waiting}, {{20}, Update::waiting},
        {{20}, Update::waiting}}},
      {"one of two started processes ends",
       true,
       {10, 11},
       {{{10, 11, 20}, Update::waiting}, {{10, 11, 20, 21}, Update::waiting}, {{10, 11, 21}, Update::ended}}},
      {"started and ended between two looks: nothing to tell",
       true,
       {10, 11},
       {{{10, 11}, Update::waiting}, {{10, 11}, Update::waiting}, {{10, 11}, Update::stopped}}},
      {"no process started: the watch stops at the quiet limit",
       true,
       {10},
       {{{10}, Update::waiting}, {{10}, Update::waiting}, {{10}, Update::stopped}, {{10, 20}, Update::stopped}}},
      {"a process started late still counts",
       true,
       {10},
       {{{10}, Update::waiting}, {{10}, Update::waiting}, {{10, 20}, Update::waiting}, {{10, 20}, Update::waiting},
        {{10}, Update::ended}}},
      {"no load started (a frame's navigation): the watch stops at the quiet limit",
       false,
       {10},
       {{{10, 20}, Update::waiting}, {{10, 20}, Update::waiting}, {{10, 20}, Update::stopped}, {{10}, Update::stopped}}},
      {"no load started yet, the process ends: told all the same",
       false,
       {10},
       {{{10, 20}, Update::waiting}, {{10}, Update::ended}}},
  };
  for (const WatchCase& c : cases) {
    StartingProcessWatch watch(3);
    watch.begin(c.at_begin);
    if (c.load_started) watch.started();
    EXPECT_TRUE(watch.watching()) << c.what;
    int i = 0;
    for (const Step& step : c.steps) {
      EXPECT_EQ(watch.update(step.present), step.expected) << c.what << ", step " << i++;
    }
  }
}

// What ends a watch before any process ended: the commit, or the finish of
// the navigation's own load; the previous document's finish does not.
TEST(StartingProcessWatch, CommitAndOwnFinishEndTheWatch) {
  StartingProcessWatch watch(3);
  EXPECT_EQ(watch.update({10}), Update::stopped);  // never begun

  watch.begin({10});
  watch.finished();  // the document before, finishing late
  EXPECT_TRUE(watch.watching());
  EXPECT_EQ(watch.update({10, 20}), Update::waiting);
  watch.started();
  watch.finished();  // failed before it committed
  EXPECT_FALSE(watch.watching());
  EXPECT_EQ(watch.update({10}), Update::stopped);

  watch.begin({10});
  EXPECT_EQ(watch.update({10, 20}), Update::waiting);
  watch.stop();  // committed
  EXPECT_EQ(watch.update({10}), Update::stopped);

  // A second navigation while the first is on its way keeps what started.
  watch.begin({10});
  EXPECT_EQ(watch.update({10, 20}), Update::waiting);
  watch.begin({10, 20});
  EXPECT_EQ(watch.update({10}), Update::ended);

  // A new navigation starts from the processes standing then.
  watch.begin({10, 20});
  EXPECT_EQ(watch.update({10, 20, 30}), Update::waiting);
  EXPECT_EQ(watch.update({10, 30}), Update::waiting);
  EXPECT_EQ(watch.update({10}), Update::ended);
}

// A child and a grandchild under a name of their own, found under this
// process while they run; the child not once it has ended.
TEST(ProcessTree, FindsDescendantsByName) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    fork();  // the grandchild runs on from here as well
    prctl(PR_SET_NAME, "corlune-probe");
    if (write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char buf[2];
  ASSERT_EQ(read(ready[0], buf, 1), 1);
  ASSERT_EQ(read(ready[0], buf + 1, 1), 1);
  close(ready[0]);

  const auto found = descendants_named(getpid(), "corlune-probe");
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(found.count(child), 1u);
  EXPECT_TRUE(descendants_named(getpid(), "no-such-name").empty());
  const auto below_child = descendants_named(child, "corlune-probe");
  ASSERT_EQ(below_child.size(), 1u);  // the grandchild only
  EXPECT_EQ(below_child.count(child), 0u);

  kill(*below_child.begin(), SIGKILL);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(descendants_named(getpid(), "corlune-probe").count(child), 0u);
}

}  // namespace
}  // namespace corlune::shell
