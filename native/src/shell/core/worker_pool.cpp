#include "shell/core/worker_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace corlune::shell {

bool TaskHandle::finished() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

bool TaskHandle::failed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->failed;
}

void TaskHandle::wait() const {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->finished || state_->failed; });
}

struct WorkerPool::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  struct Task {
    std::function<void()> fn;
    std::optional<CallResolver> settles;
    std::shared_ptr<TaskHandle::State> state;
  };
  std::deque<Task> queue;
  int workers = 0;
  int idle = 0;
  bool stopping = false;
  std::chrono::milliseconds idle_timeout;
};

namespace {

void worker_main(std::shared_ptr<WorkerPool::Shared> shared);

}  // namespace

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout)
    : shared_(std::make_shared<Shared>()) {
  shared_->idle_timeout = idle_timeout;
}

WorkerPool::~WorkerPool() {
  // Workers hold the shared state and finish their current task on their
  // own; queued tasks still run.
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  shared_->cv.notify_all();
}

TaskHandle WorkerPool::spawn(std::function<void()> fn, std::optional<CallResolver> settles) {
  auto state = std::make_shared<TaskHandle::State>();
  bool start_worker = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back({std::move(fn), std::move(settles), state});
    // Idle workers not yet claimed by queued tasks can take it.
    if (shared_->idle < static_cast<int>(shared_->queue.size())) {
      start_worker = true;
      ++shared_->workers;
    }
  }
  if (!start_worker) {
    shared_->cv.notify_one();
    return TaskHandle(state);
  }
  try {
    std::thread(worker_main, shared_).detach();
    return TaskHandle(state);
  } catch (const std::exception& e) {
    // Out of threads (EAGAIN). This runs inside toolkit callbacks: nothing
    // may be thrown from here.
    std::function<void()> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      --shared_->workers;
      if (shared_->workers > 0) {
        // A live worker takes the task once it is free.
        shared_->cv.notify_one();
        return TaskHandle(state);
      }
      auto it = std::find_if(shared_->queue.begin(), shared_->queue.end(),
                             [&](const auto& entry) { return entry.state == state; });
      if (it != shared_->queue.end()) {
        dropped = std::move(it->fn);
        shared_->queue.erase(it);
      }
    }
    std::fprintf(stderr, "[shell] could not start a worker thread: %s\n", e.what());
    dropped = nullptr;  // its captures go before the caller learns of it
    {
      std::lock_guard done(state->mutex);
      state->failed = true;
    }
    state->cv.notify_all();
    return TaskHandle(state);
  }
}

int WorkerPool::worker_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->workers;
}

namespace {

void worker_main(std::shared_ptr<WorkerPool::Shared> shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->queue.empty()) {
      if (shared->stopping) break;
      ++shared->idle;
      bool woke = shared->cv.wait_for(lock, shared->idle_timeout, [&] {
        return !shared->queue.empty() || shared->stopping;
      });
      --shared->idle;
      if (!woke) break;
      continue;
    }
    auto [fn, settles, state] = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    std::optional<std::string> failure;
    try {
      if (fn) fn();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (failure) {
      std::fprintf(stderr, "[shell] task ended with an exception: %s\n", failure->c_str());
      // The page's call must not wait forever; a call already settled stays so.
      if (settles) settles->reject(std::move(*failure));
    }
    fn = nullptr;  // drop captures before the task counts as finished
    settles.reset();
    {
      std::lock_guard done(state->mutex);
      state->finished = true;
    }
    state->cv.notify_all();
    lock.lock();
  }
  --shared->workers;
}

}  // namespace

}  // namespace corlune::shell
