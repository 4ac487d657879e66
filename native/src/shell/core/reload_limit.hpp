#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace corlune::shell {

// Bounds what a window loads on its own (the start page again after its web
// process ended, a real page in place of an empty one the engine put up), so
// that a page that fails that way on every load cannot keep the window
// spinning: at most `max_reloads` within any `span`. A refused reload is not
// counted, so once the oldest reload is `span` old, one more is granted.
class ReloadLimit {
 public:
  using Clock = std::chrono::steady_clock;

  ReloadLimit(std::size_t max_reloads, Clock::duration span)
      : max_reloads_(max_reloads), span_(span) {}

  // True, and counted, when one more reload fits at `now`.
  bool try_reload(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= span_) recent_.pop_front();
    if (recent_.size() >= max_reloads_) return false;
    recent_.push_back(now);
    return true;
  }

 private:
  std::size_t max_reloads_;
  Clock::duration span_;
  std::deque<Clock::time_point> recent_;
};

}  // namespace corlune::shell
