/*
 * Checks ReloadLimit's sliding window with a table of asks, each made at a given second and paired
 * with the answer try_reload must give.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "shell/core/reload_limit.hpp"

namespace corlune::shell {
namespace {

using std::chrono::seconds;

struct Ask {
  int at_s;      // seconds since the start
  bool granted;  // expected answer
};

struct LimitCase {
  const char* what;
  std::size_t max_reloads;
  int span_s;
  std::vector<Ask> asks;
};

// At most `max_reloads` within any `span_s` seconds: the window's own bound
// (3 in 120 s) and others, so that neither number can be fixed in the class.
TEST(ReloadLimit, SlidingWindow) {
  // A grant at t stops counting at t plus the span. With 3 in 120 s, grants at 0, 50 and 100
  // refuse the ask at 119. The ask at 120 is admitted because the grant at 0 drops out, the ask at
  // 121 is refused again, and the ask at 170 is admitted once the grant at 50 is gone.
  const std::vector<LimitCase> cases = {
      {"three at once, the fourth refused", 3, 120, {{0, true}, {0, true}, {0, true}, {0, false}}},
      {"a refused ask is not counted",
       3,
       120,
       {{0, true}, {1, true}, {2, true}, {3, false}, {60, false}, {120, true}}},
      {"the oldest leaves the window after 120 s",
       3,
       120,
       {{0, true}, {50, true}, {100, true}, {119, false}, {120, true}, {121, false}, {170, true}}},
      {"spread out, never refused",
       3,
       120,
       {{0, true}, {61, true}, {122, true}, {183, true}, {244, true}}},
      {"a quiet spell clears the count",
       3,
       120,
       {{0, true}, {1, true}, {2, true}, {500, true}, {501, true}, {502, true}, {503, false}}},
      {"one in 10 s", 1, 10, {{0, true}, {9, false}, {10, true}, {11, false}, {20, true}}},
      {"five in 30 s",
       5,
       30,
       {{0, true}, {0, true}, {1, true}, {1, true}, {2, true}, {3, false}, {29, false}, {30, true},
        {30, true}, {30, false}, {31, true}}},
      {"none at all", 0, 120, {{0, false}, {500, false}}},
  };
  const auto start = ReloadLimit::Clock::time_point{} + std::chrono::hours(1);
  for (const LimitCase& c : cases) {
    // Each case gets its own limit, so counts never carry over from one case to the next, and a
    // limit of 0 refuses every ask.
    ReloadLimit limit(c.max_reloads, seconds(c.span_s));
    for (const Ask& ask : c.asks) {
      EXPECT_EQ(limit.try_reload(start + seconds(ask.at_s)), ask.granted)
          << c.what << " at " << ask.at_s << " s";
    }
  }
}

}  // namespace
}  // namespace corlune::shell
