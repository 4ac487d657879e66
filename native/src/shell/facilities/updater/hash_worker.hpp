#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace corlune::shell::updater {

// BLAKE2b-512 of a stream of bytes, hashed on a thread of its own while the
// caller reads or receives the next bytes. The bytes pass through a few
// fixed blocks, so the hash reads them from cache and the caller waits only
// when every block is queued. Without a thread it hashes on the caller's.
// One producer thread.
class Blake2bWorker {
 public:
  static constexpr std::size_t kBlockSize = 256 * 1024;

  Blake2bWorker();
  ~Blake2bWorker();
  Blake2bWorker(const Blake2bWorker&) = delete;
  Blake2bWorker& operator=(const Blake2bWorker&) = delete;

  // The block to fill next (waits while every block is queued).
  std::span<unsigned char> block();
  // Queues the first `n` bytes of block() for hashing.
  void submit(std::size_t n);
  // Copies `bytes` in, a block at a time.
  void update(std::string_view bytes);
  // The hash of every byte given. Call once; the worker is spent after it.
  std::array<unsigned char, 64> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corlune::shell::updater
