#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/api/application.hpp"

namespace corlune::shell {

struct TaskHandle::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  bool failed = false;  // never started: no thread could be made for it
};

// The async runtime: detached tasks on worker threads. A task never waits
// for a free worker: when every worker is busy a new one starts, so tasks
// that block on I/O for minutes (an update download) cannot starve others.
// Idle workers end after a while.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Never throws. When no thread can be started and no worker is alive the
  // task is dropped unrun and the handle reports failed(). A task that ends
  // with an exception rejects `settles`, when given, with its text.
  TaskHandle spawn(std::function<void()> fn, std::optional<CallResolver> settles = std::nullopt);
  // Workers alive now (busy or idle).
  int worker_count() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace corlune::shell
