// The signature test fed piece by piece, as a download delivers the package,
// against the whole-file test on the same bytes, with real minisign
// signatures made here.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "shell/facilities/updater/minisign.hpp"
#include "test_support.hpp"

namespace {
using namespace corlune::shell::updater;
using namespace updater_test;

using Pieces = std::vector<std::string>;

// Cuts bytes into pieces of the given sizes, in order. substr clamps at the end, so sizes past the
// end give short or empty pieces, and at advances only by the real length. Any bytes left after
// the last size become one final piece. Example: 10 bytes with sizes {3, 0, 4} give pieces of 3,
// 0, 4 and a rest of 3.
Pieces split(const std::string& bytes, std::vector<size_t> sizes) {
  Pieces out;
  size_t at = 0;
  for (size_t n : sizes) {
    out.push_back(bytes.substr(at, n));
    at += out.back().size();
  }
  if (at < bytes.size()) out.push_back(bytes.substr(at));
  return out;
}

// Asks for ceil(size / n) pieces of n bytes, so 10 bytes with n = 4 give pieces of 4, 4 and 2. An
// empty input gives no pieces. n must be nonzero because it is the divisor.
Pieces every(const std::string& bytes, size_t n) {
  return split(bytes, std::vector<size_t>((bytes.size() + n - 1) / n, n));
}

// Rebuilds the exact byte string that the whole-file check is given for the same pieces.
std::string joined(const Pieces& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// All tests share one random package and its two signatures. These are built once per suite and
// held through static pointers, so the external signing runs only twice in total.
class UpdaterStreamingVerify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // randombytes_buf needs sodium initialised first; a negative result stops the setup.
    ASSERT_GE(sodium_init(), 0);
    dir_ = new TempDir();
    // 2 MiB plus 4321 bytes gives an odd size, so the last 16 KiB piece is short (4321 bytes) and
    // no power-of-two cut lines up with the end.
    package_ = new std::string(2 * 1024 * 1024 + 4321, '\0');
    randombytes_buf(package_->data(), package_->size());
    const fs::path file = dir_->path() / "corlune-0.5.0.tar.gz";
    write_file(file, *package_);
    // Both signatures are written to the same .minisig path. The second call overwrites the first,
    // which is fine because each text is read back before the next signing.
    prehashed_ = new std::string(sign(test_keys(), file, kComment));
    legacy_ = new std::string(sign(test_keys(), file, kComment, true));
  }
  static void TearDownTestSuite() {
    delete legacy_;
    delete prehashed_;
    delete package_;
    delete dir_;
  }

  // The streaming verdict: "ok", "legacy" (not testable piecewise) or the
  // error text.
  static std::string streamed(const Pieces& pieces, const std::string& signature,
                              const std::string& announced = "0.5.0",
                              const std::string& pubkey = test_keys().pubkey_b64()) {
    // Errors from start come back as their text before any piece is fed.
    auto v = StreamingVerifier::start(signature, pubkey, announced);
    if (!v) return v.error().display_text();
    // A legacy signature stops here, and the caller expects "legacy" instead of a verdict.
    if (!v.value().prehashed()) return "legacy";
    for (const auto& p : pieces) v.value().update(p);
    auto s = v.value().finish();
    return s ? "ok" : s.error().display_text();
  }

  // The whole-file verdict on the bytes the pieces add up to.
  static std::string whole(const Pieces& pieces, const std::string& signature,
                           const std::string& announced = "0.5.0",
                           const std::string& pubkey = test_keys().pubkey_b64()) {
    // Each call rewrites the same "received" file with truncation, so every case sees only its own
    // bytes.
    const fs::path file = dir_->path() / "received";
    write_file(file, joined(pieces));
    auto s = verify_package_file(file, signature, pubkey, announced);
    return s ? "ok" : s.error().display_text();
  }

  // This trusted comment is signed into both signatures. Its version field is what an announced
  // version is compared with.
  static constexpr const char* kComment = "timestamp:1\tfile:corlune-0.5.0.tar.gz\tversion:0.5.0";
  static inline TempDir* dir_ = nullptr;
  static inline std::string* package_ = nullptr;
  static inline std::string* prehashed_ = nullptr;
  static inline std::string* legacy_ = nullptr;
};

// The same text is expected for every byte-level fault and for finishing out of turn.
constexpr const char* kFailed = "The signature verification failed";

// However the bytes are cut into pieces, the verdict is the whole-file one;
// any fault in the stream fails it.
TEST_F(UpdaterStreamingVerify, PiecesAndFaultsTable) {
  // Each case turns the package into the pieces a download might deliver, paired with the expected
  // verdict. The loop also requires the streaming verdict to equal the whole-file one.
  const struct {
    const char* name;
    std::function<Pieces(const std::string&)> pieces;
    const char* verdict;
  } cases[] = {
      {"all at once", [](const std::string& b) { return Pieces{b}; }, "ok"},
      {"pieces of 16 KiB", [](const std::string& b) { return every(b, 16384); }, "ok"},
      {"uneven pieces across block edges",
       [](const std::string& b) { return split(b, {1, 7, 262143, 262145, 300000, 0, 5}); }, "ok"},
      {"single bytes then the rest",
       [](const std::string& b) { return split(b, std::vector<size_t>(1000, 1)); }, "ok"},
      {"empty pieces between", [](const std::string& b) {
         Pieces out;
         // Surrounds each real piece with empty ones, so update must take zero-length input
         // without changing the result.
         for (auto& p : every(b, 100000)) out.insert(out.end(), {"", p, ""});
         return out;
       }, "ok"},
      {"a byte changed mid-stream", [](const std::string& b) {
         auto p = every(b, 16384);
         // The package makes 129 pieces, so index 64 is a full 16 KiB piece and byte 123 exists in
         // it.
         p[p.size() / 2][123] ^= 0x01;
         return p;
       }, kFailed},
      {"the first byte changed", [](const std::string& b) {
         auto p = every(b, 16384);
         p.front()[0] ^= 0x80;
         return p;
       }, kFailed},
      {"the last byte changed", [](const std::string& b) {
         auto p = every(b, 16384);
         p.back().back() ^= 0x01;
         return p;
       }, kFailed},
      {"a piece lost mid-stream", [](const std::string& b) {
         auto p = every(b, 16384);
         // Dropping piece 64 shortens the stream by 16 KiB. The cast gives the iterator's signed
         // difference type.
         p.erase(p.begin() + static_cast<long>(p.size() / 2));
         return p;
       }, kFailed},
      {"a piece repeated", [](const std::string& b) {
         auto p = every(b, 16384);
         // Puts a copy of piece 40 before it, lengthening the stream by one piece.
         p.insert(p.begin() + 40, p[40]);
         return p;
       }, kFailed},
      {"two pieces swapped", [](const std::string& b) {
         auto p = every(b, 16384);
         // Length and byte content stay the same; only the order of the two pieces differs.
         std::swap(p[10], p[11]);
         return p;
       }, kFailed},
      {"cut off after half", [](const std::string& b) { return Pieces{b.substr(0, b.size() / 2)}; },
       kFailed},
      {"one byte short", [](const std::string& b) { return every(b.substr(0, b.size() - 1), 16384); },
       kFailed},
      {"one byte more", [](const std::string& b) { return every(b + "x", 16384); }, kFailed},
      {"nothing at all", [](const std::string&) { return Pieces{}; }, kFailed},
  };
  for (const auto& c : cases) {
    const Pieces pieces = c.pieces(*package_);
    const std::string got = streamed(pieces, *prehashed_);
    EXPECT_EQ(got, c.verdict) << c.name;
    EXPECT_EQ(got, whole(pieces, *prehashed_)) << c.name;
  }
}

// Key, signature and signed version: the same texts on both roads.
TEST_F(UpdaterStreamingVerify, KeysSignaturesAndVersionsTable) {
  // 13 is the length of "version:0.5.0", which is replaced by a text of the same length.
  const std::string text = decode_base64(*prehashed_).value();
  const size_t at = text.find("version:0.5.0");
  ASSERT_NE(at, std::string::npos);
  std::string other_comment = text;
  other_comment.replace(at, 13, "version:0.9.0");
  TempDir other;
  const std::string other_key = make_keys(other.path()).pubkey_b64();
  // In the comment-changed case the announced version matches the edited comment, so the failure
  // must come from the signature over the comment, not from the version check.
  const struct {
    const char* name;
    std::string signature;
    std::string announced;
    std::string pubkey;
    std::string verdict;
  } cases[] = {
      {"another key", *prehashed_, "0.5.0", other_key,
       "The signature was created with a different key than the one provided"},
      {"trusted comment changed", base64(other_comment), "0.9.0", test_keys().pubkey_b64(), kFailed},
      {"signed for another version", *prehashed_, "0.5.1", test_keys().pubkey_b64(),
       "The update was signed for version 0.5.0 but the update endpoint announced version 0.5.1. "
       "The endpoint response may have been tampered with to force installing a different release."},
      {"signature not Base64", "abc$", "0.5.0", test_keys().pubkey_b64(),
       "invalid Base64 text: unexpected character at offset 3"},
      {"signature missing lines", base64(text.substr(0, text.find('\n') + 1)), "0.5.0",
       test_keys().pubkey_b64(), "Invalid encoding in minisign data"},
      {"key not Base64", *prehashed_, "0.5.0", "%%%%",
       "invalid Base64 text: unexpected character at offset 0"},
  };
  const Pieces pieces = every(*package_, 16384);
  for (const auto& c : cases) {
    const std::string got = streamed(pieces, c.signature, c.announced, c.pubkey);
    EXPECT_EQ(got, c.verdict) << c.name;
    EXPECT_EQ(got, whole(pieces, c.signature, c.announced, c.pubkey)) << c.name;
  }
}

// A legacy signature covers the bytes themselves: it is not tested piece by
// piece, and the whole-file test still takes it.
TEST_F(UpdaterStreamingVerify, LegacySignatureIsLeftToTheWholeFileTest) {
  const Pieces pieces = every(*package_, 16384);
  EXPECT_EQ(streamed(pieces, *legacy_), "legacy");
  EXPECT_EQ(whole(pieces, *legacy_), "ok");
  Pieces tampered = pieces;
  tampered[3][3] ^= 0x01;
  EXPECT_EQ(whole(tampered, *legacy_), kFailed);
  // Finishing one anyway fails closed.
  auto v = StreamingVerifier::start(*legacy_, test_keys().pubkey_b64(), "0.5.0");
  ASSERT_TRUE(v.ok());
  v.value().update(*package_);
  auto s = v.value().finish();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display_text(), kFailed);
}

// A verifier gives its verdict once: a second finish fails closed, even
// after more bytes.
TEST_F(UpdaterStreamingVerify, FinishesOnce) {
  auto v = StreamingVerifier::start(*prehashed_, test_keys().pubkey_b64(), "0.5.0");
  ASSERT_TRUE(v.ok());
  v.value().update(*package_);
  EXPECT_TRUE(v.value().finish().ok());
  // Both an empty and a non-empty update after the verdict must leave finish failing.
  for (const std::string& more : {std::string(), std::string("x")}) {
    v.value().update(more);
    auto again = v.value().finish();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display_text(), kFailed);
  }
}

}  // namespace
