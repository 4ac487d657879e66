#include <gtest/gtest.h>

#include <chrono>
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
  std::vector<Ask> asks;
};

// Three reloads within any 120 s.
TEST(ReloadLimit, SlidingWindow) {
  const std::vector<LimitCase> cases = {
      {"three at once, the fourth refused", {{0, true}, {0, true}, {0, true}, {0, false}}},
      {"a refused ask is not counted",
       {{0, true}, {1, true}, {2, true}, {3, false}, {60, false}, {120, true}}},
      {"the oldest leaves the window after 120 s",
       {{0, true}, {50, true}, {100, true}, {119, false}, {120, true}, {121, false}, {170, true}}},
      {"spread out, never refused", {{0, true}, {61, true}, {122, true}, {183, true}, {244, true}}},
      {"a quiet spell clears the count",
       {{0, true}, {1, true}, {2, true}, {500, true}, {501, true}, {502, true}, {503, false}}},
  };
  const auto start = ReloadLimit::Clock::time_point{} + std::chrono::hours(1);
  for (const LimitCase& c : cases) {
    ReloadLimit limit(3, seconds(120));
    for (const Ask& ask : c.asks) {
      EXPECT_EQ(limit.try_reload(start + seconds(ask.at_s)), ask.granted)
          << c.what << " at " << ask.at_s << " s";
    }
  }
}

TEST(ReloadLimit, ReportsItsBounds) {
  ReloadLimit limit(3, seconds(120));
  EXPECT_EQ(limit.max_reloads(), 3u);
  EXPECT_EQ(limit.span(), seconds(120));
}

}  // namespace
}  // namespace corlune::shell
