#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corlune::shell::updater {

// Unkeyed BLAKE2b-512 (RFC 7693), the hash a prehashed minisign signature
// covers. Ours rather than the cryptography library's streaming one, which
// copies every byte through its state buffer and takes about 1.6 times as
// long on a large package; whole blocks are hashed where they lie.
class Blake2b512 {
 public:
  Blake2b512();
  void update(std::string_view bytes);
  // The hash of every byte given. Call once.
  std::array<unsigned char, 64> finish();

 private:
  void compress(const unsigned char* block, bool last);
  void count(std::uint64_t n);

  std::array<std::uint64_t, 8> h_;
  std::uint64_t t_[2] = {0, 0};
  // The last block is held back until it is known to be the last.
  std::array<unsigned char, 128> buffer_{};
  std::size_t buffered_ = 0;
};

}  // namespace corlune::shell::updater
