#include "shell/facilities/updater/hash_worker.hpp"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace corlune::shell::updater {

namespace {
constexpr std::size_t kBlocks = 4;
}

struct Blake2bWorker::Impl {
  crypto_generichash_state state;  // the hashing thread's alone while it runs
  std::unique_ptr<unsigned char[]> memory{new unsigned char[kBlocks * kBlockSize]};
  std::array<std::size_t, kBlocks> lengths{};

  std::mutex mutex;
  std::condition_variable queued_cv;  // a block was queued, or the end
  std::condition_variable freed_cv;   // a block was hashed
  std::size_t head = 0;    // the block being filled (producer's)
  std::size_t tail = 0;    // the oldest queued block
  std::size_t queued = 0;  // blocks from tail on waiting to be hashed
  bool closing = false;    // nothing more comes: hash what is queued, then end
  bool dropped = false;    // the result is not wanted: end at once
  std::thread thread;      // not joinable: hash on the caller's thread

  std::size_t fill = 0;  // bytes update() has copied into the head block

  unsigned char* at(std::size_t i) { return memory.get() + i * kBlockSize; }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      queued_cv.wait(lock, [&] { return queued > 0 || closing || dropped; });
      if (dropped || queued == 0) return;
      const std::size_t i = tail;
      lock.unlock();
      crypto_generichash_update(&state, at(i), lengths[i]);
      lock.lock();
      tail = (tail + 1) % kBlocks;
      --queued;
      freed_cv.notify_one();
    }
  }

  void wait_free() {
    if (!thread.joinable()) return;
    std::unique_lock<std::mutex> lock(mutex);
    freed_cv.wait(lock, [&] { return queued < kBlocks; });
  }

  void queue(std::size_t n) {
    if (n == 0) return;
    if (!thread.joinable()) {
      crypto_generichash_update(&state, at(head), n);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      lengths[head] = n;
      head = (head + 1) % kBlocks;
      ++queued;
    }
    queued_cv.notify_one();
  }

  void flush_fill() {
    queue(fill);
    fill = 0;
  }

  void stop(bool wanted) {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      (wanted ? closing : dropped) = true;
    }
    queued_cv.notify_one();
    thread.join();
  }
};

Blake2bWorker::Blake2bWorker() : impl_(new Impl) {
  crypto_generichash_init(&impl_->state, nullptr, 0, 64);
  try {
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the caller's thread hashes.
  }
}

Blake2bWorker::~Blake2bWorker() {
  if (impl_) impl_->stop(false);
}

std::span<unsigned char> Blake2bWorker::block() {
  impl_->flush_fill();
  impl_->wait_free();
  return {impl_->at(impl_->head), kBlockSize};
}

void Blake2bWorker::submit(std::size_t n) { impl_->queue(std::min(n, kBlockSize)); }

void Blake2bWorker::update(std::string_view bytes) {
  Impl& w = *impl_;
  while (!bytes.empty()) {
    if (w.fill == 0) w.wait_free();
    const std::size_t n = std::min(kBlockSize - w.fill, bytes.size());
    std::memcpy(w.at(w.head) + w.fill, bytes.data(), n);
    w.fill += n;
    bytes.remove_prefix(n);
    if (w.fill == kBlockSize) w.flush_fill();
  }
}

std::array<unsigned char, 64> Blake2bWorker::finish() {
  impl_->flush_fill();
  impl_->stop(true);
  std::array<unsigned char, 64> hash{};
  crypto_generichash_final(&impl_->state, hash.data(), hash.size());
  return hash;
}

}  // namespace corlune::shell::updater
