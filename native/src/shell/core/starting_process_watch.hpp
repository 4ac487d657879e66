#pragma once

#include <sys/types.h>

#include <cstddef>
#include <set>
#include <utility>

namespace corlune::shell {

// Follows the engine's web processes while a navigation of a view is on its
// way. For a navigation to another site the engine starts a process of its
// own, and when that process ends before the navigation has committed it
// tells the view nothing: the navigation would wait for ever. The watch
// tells when a process that appeared since the navigation began has gone
// again before the navigation committed or ended.
class StartingProcessWatch {
 public:
  enum class Update {
    waiting,  // still watching
    ended,    // a process started since the navigation began has ended; the watch stops
    stopped,  // not watching (stopped, or the quiet limit reached)
  };

  // `max_quiet_updates`: updates after which a watch stops unless the
  // navigation's load has started and a process has appeared since it
  // began (a navigation that stays in a process it had, or a frame's).
  explicit StartingProcessWatch(std::size_t max_quiet_updates) : max_quiet_(max_quiet_updates) {}

  // A navigation begins, `present` being the processes at that moment. A
  // watch already running goes on: a redirect or a frame's navigation does
  // not make the processes started so far any less the navigation's.
  void begin(std::set<pid_t> present) {
    if (watching_) return;
    before_ = std::move(present);
    born_.clear();
    quiet_ = 0;
    started_ = false;
    watching_ = true;
  }

  // The engine reports the navigation's load as started.
  void started() {
    if (watching_) started_ = true;
  }

  // A load finished. One that finishes before the navigation has started is
  // the previous document's and ends nothing.
  void finished() {
    if (started_) stop();
  }

  // The navigation committed, or the watch is no longer wanted.
  void stop() {
    watching_ = false;
    started_ = false;
    before_.clear();
    born_.clear();
  }

  bool watching() const { return watching_; }

  // The processes now.
  Update update(const std::set<pid_t>& present) {
    if (!watching_) return Update::stopped;
    for (pid_t p : present) {
      if (before_.count(p) == 0) born_.insert(p);
    }
    for (pid_t p : born_) {
      if (present.count(p) == 0) {
        stop();
        return Update::ended;
      }
    }
    if ((!started_ || born_.empty()) && ++quiet_ >= max_quiet_) {
      stop();
      return Update::stopped;
    }
    return Update::waiting;
  }

 private:
  std::size_t max_quiet_;
  bool watching_ = false;
  bool started_ = false;
  std::size_t quiet_ = 0;
  std::set<pid_t> before_;
  std::set<pid_t> born_;
};

}  // namespace corlune::shell
