// Our BLAKE2b-512 against the published values and the cryptography
// library's, however the bytes are cut into pieces.
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

#include "shell/facilities/updater/blake2b.hpp"

namespace {
using corlune::shell::updater::Blake2b512;

// Lowercase hex, high nibble first: a byte 0xab becomes "ab", so the 64 digest bytes become 128
// characters.
std::string hex(const unsigned char* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Feeds `bytes` to our hasher in the pieces `cuts` gives, then everything left as one last update.
// A cut larger than what remains is clamped, so cuts that add up past the end only add empty
// updates.
std::string ours(const std::string& bytes, const std::vector<size_t>& cuts = {}) {
  Blake2b512 h;
  size_t at = 0;
  for (size_t n : cuts) {
    // Keeps `at` inside the string: with 10 bytes and cuts {4, 20}, the second piece is 6 bytes
    // and the final update gets an empty view.
    n = std::min(n, bytes.size() - at);
    h.update(std::string_view(bytes).substr(at, n));
    at += n;
  }
  h.update(std::string_view(bytes).substr(at));
  auto out = h.finish();
  return hex(out.data(), out.size());
}

// The reference is libsodium's generic hash with a 64-byte output and no key.
std::string library(const std::string& bytes) {
  unsigned char out[64];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  return hex(out, sizeof out);
}

TEST(UpdaterBlake2b, PublishedValues) {
  EXPECT_EQ(ours(""),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  EXPECT_EQ(ours("abc"),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(UpdaterBlake2b, EveryLengthAroundTheBlockEdges) {
  ASSERT_GE(sodium_init(), 0);
  std::string bytes(1100, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  // Each length from 0 to 1100 is checked, including the empty input and each exact multiple of
  // the 128-byte block, up to 1024.
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::string prefix = bytes.substr(0, n);
    ASSERT_EQ(ours(prefix), library(prefix)) << n;
  }
}

TEST(UpdaterBlake2b, PiecesTable) {
  ASSERT_GE(sodium_init(), 0);
  std::string bytes(300000, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  // The fixed seed gives the same cuts on every run, so a failure repeats.
  std::mt19937 rng(7);
  std::vector<size_t> random_cuts;
  for (int i = 0; i < 400; ++i) random_cuts.push_back(std::uniform_int_distribution<size_t>(0, 1500)(rng));
  const struct {
    const char* name;
    std::vector<size_t> cuts;
  } cases[] = {
      {"whole", {}},
      {"block sized", std::vector<size_t>(2000, 128)},
      {"one byte short of blocks", std::vector<size_t>(2000, 127)},
      {"one byte over blocks", std::vector<size_t>(2000, 129)},
      {"single bytes then the rest", std::vector<size_t>(300, 1)},
      {"empty pieces between", {0, 5, 0, 0, 123, 0, 128, 0, 1}},
      {"download sized", std::vector<size_t>(18, 16384)},
      {"random", random_cuts},
  };
  // One reference hash of the whole buffer that every way of cutting it must match. For example,
  // "download sized" is 18 pieces of 16384 bytes (294912 in all), and the last 5088 bytes go in
  // the final update.
  const std::string expected = library(bytes);
  for (const auto& c : cases) EXPECT_EQ(ours(bytes, c.cuts), expected) << c.name;
  // One byte changed anywhere changes the hash.
  for (size_t at : {size_t{0}, size_t{127}, size_t{128}, bytes.size() / 2, bytes.size() - 1}) {
    // Positions 127 and 128 are the last byte of the first block and the first byte of the second.
    std::string changed = bytes;
    changed[at] ^= 0x01;
    EXPECT_NE(ours(changed, std::vector<size_t>(20, 16384)), expected) << at;
    // Even cut into 16384-byte pieces, the changed bytes must still hash as the library hashes
    // them.
    EXPECT_EQ(ours(changed, std::vector<size_t>(20, 16384)), library(changed)) << at;
  }
}

}  // namespace
