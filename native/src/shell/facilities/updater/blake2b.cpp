/*
 * Computes BLAKE2b-512 from the chain state h_, the 128-bit byte counter t_ and a one-block
 * buffer. update compresses whole 128-byte blocks where they lie in the input. The final block,
 * even a full one, is kept in buffer_ because only finish knows it is last and compresses it with
 * the last flag. finish zero-pads that block and copies h_ out as the digest.
 */
#include "shell/facilities/updater/blake2b.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace corlune::shell::updater {
namespace {

// Copying bytes into uint64_t words reads them little-endian only on little-endian hosts.
static_assert(std::endian::native == std::endian::little, "words are read little-endian");

constexpr std::size_t kBlock = 128;

constexpr std::uint64_t kIv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// The message word order of each of the twelve rounds (rounds 10 and 11
// repeat 0 and 1).
constexpr std::uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

inline void mix(std::uint64_t* v, int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 63);
}

}  // namespace

Blake2b512::Blake2b512() {
  std::copy(std::begin(kIv), std::end(kIv), h_.begin());
  // Parameter block: digest length 64, no key, fan-out 1, depth 1.
  h_[0] ^= 0x01010000ULL | 64;
}

void Blake2b512::count(std::uint64_t n) {
  t_[0] += n;
  // Carries into the high word on wraparound, when the low word ends up smaller than the n just
  // added.
  if (t_[0] < n) ++t_[1];
}

void Blake2b512::compress(const unsigned char* block, bool last) {
  std::uint64_t m[16];
  std::memcpy(m, block, sizeof m);
  std::uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  // t_ must already include this block's bytes, so count is always called before compress.
  v[12] ^= t_[0];
  v[13] ^= t_[1];
  if (last) v[14] = ~v[14];
  // Unrolled, the word orders become constants and the words stay in
  // registers: about a third faster.
#pragma GCC unroll 12
  for (const auto& s : kSigma) {
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2b512::update(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  if (n == 0) return;
  // More bytes follow, so a full held-back block is not the last one.
  if (buffered_ > 0) {
    const std::size_t take = std::min(kBlock - buffered_, n);
    std::memcpy(buffer_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    // Input that only fills the buffer, even to all 128 bytes, stays held back.
    if (n == 0) return;
    count(kBlock);
    compress(buffer_.data(), false);
    buffered_ = 0;
  }
  // Strictly greater, so an exact final 128 bytes is kept: an update of 256 bytes compresses one
  // block and buffers 128.
  while (n > kBlock) {
    count(kBlock);
    compress(p, false);
    p += kBlock;
    n -= kBlock;
  }
  std::memcpy(buffer_.data(), p, n);
  buffered_ = n;
}

std::array<unsigned char, 64> Blake2b512::finish() {
  // The counter takes the message bytes, not the padding; empty input compresses one all-zero
  // block with a count of 0.
  count(buffered_);
  std::memset(buffer_.data() + buffered_, 0, kBlock - buffered_);
  compress(buffer_.data(), true);
  std::array<unsigned char, 64> out{};
  std::memcpy(out.data(), h_.data(), out.size());
  return out;
}

}  // namespace corlune::shell::updater
