/*
 * Tests the minisign check of an update package. The fixture writes a small package, signs it with
 * the shared test keys and runs verify_package_file, turning success into "ok" and failure into
 * its display text, so each case compares one string. The tests cover both signing modes, the
 * signed version against the announced one, tampering, CRLF line ends, malformed signatures and
 * public keys, UTF-8 checks and an empty package.
 */
#include <gtest/gtest.h>

#include "shell/facilities/updater/minisign.hpp"
#include "test_support.hpp"

namespace {
using namespace corlune::shell::updater;
using namespace updater_test;

class UpdaterMinisign : public ::testing::Test {
 protected:
  // SetUp runs before each test, so every test starts from the same package bytes, whatever an
  // earlier test appended.
  void SetUp() override {
    package_ = dir_.path() / "corlune-0.5.0.tar.gz";
    write_file(package_, "package bytes \x01\x02\x03 of release 0.5.0");
  }
  // With legacy set, the signature comes out with prehashed false (see the first test); otherwise
  // prehashed is true.
  std::string sig(const std::string& comment, bool legacy = false) {
    return sign(test_keys(), package_, comment, legacy);
  }
  // The defaults match the package's version and the test key, so a call with only a signature
  // checks the normal path.
  std::string verify(const std::string& signature, const std::string& announced = "0.5.0",
                     const std::string& pubkey = test_keys().pubkey_b64()) {
    auto s = verify_package_file(package_, signature, pubkey, announced);
    return s ? "ok" : s.error().display_text();
  }
  // The .minisig text behind a Base64 signature, and back.
  static std::string text_of(const std::string& b64) { return decode_base64(b64).value(); }

  TempDir dir_;
  fs::path package_;
};

TEST_F(UpdaterMinisign, AcceptsPrehashedAndLegacySignatures) {
  EXPECT_EQ(verify(sig("timestamp:1\tfile:p\tversion:0.5.0")), "ok");
  EXPECT_EQ(verify(sig("timestamp:1\tfile:p\tversion:0.5.0", true)), "ok");
  EXPECT_TRUE(decode_signature(sig("c")).value().prehashed);
  EXPECT_FALSE(decode_signature(sig("c", true)).value().prehashed);
}

// Per the cases: a comment without a version field passes, and "xversion" does not count as one.
// Only the first version field counts. Leading "v"s are dropped before "0.5.0", but "vbanana"
// stays unequal to "banana". Build metadata counts, so "0.5.0+1" differs from "0.5.0".
TEST_F(UpdaterMinisign, SignedVersionTable) {
  const std::string kLong = "0.5.0-" + std::string(3000, 'a');
  // 6 characters of "0.5.0-" plus 2,042 'a's make the 2,048 quoted, followed by a UTF-8 ellipsis.
  const std::string kLongEcho = "0.5.0-" + std::string(2042, 'a') + "\xe2\x80\xa6";
  const struct {
    std::string comment;
    std::string announced;
    std::string result;
  } cases[] = {
      {"timestamp:1\tfile:p", "0.5.0", "ok"},
      {"version:v0.5.0", "0.5.0", "ok"},
      {"file:p\tversion:vv0.5.0+build.1\tversion:0.1.0", "0.5.0+build.1", "ok"},
      {"xversion:9.9.9", "0.5.0", "ok"},
      {"version:0.5.0", "0.5.1",
       "The update was signed for version 0.5.0 but the update endpoint announced version 0.5.1. "
       "The endpoint response may have been tampered with to force installing a different release."},
      {"version:0.5.0+1", "0.5.0",
       "The update was signed for version 0.5.0+1 but the update endpoint announced version 0.5.0. "
       "The endpoint response may have been tampered with to force installing a different release."},
      {"version:banana", "banana", "ok"},
      {"version:vbanana", "banana",
       "The update was signed for version vbanana but the update endpoint announced version banana. "
       "The endpoint response may have been tampered with to force installing a different release."},
      // Both versions come from the server: each is quoted up to 2,048 characters.
      {"version:" + kLong, "0.5.0",
       "The update was signed for version " + kLongEcho + " but the update endpoint announced version 0.5.0. "
       "The endpoint response may have been tampered with to force installing a different release."},
      {"version:0.5.0", kLong,
       "The update was signed for version 0.5.0 but the update endpoint announced version " + kLongEcho + ". "
       "The endpoint response may have been tampered with to force installing a different release."},
  };
  // Streaming the comment names the failing row in the test output.
  for (const auto& c : cases) EXPECT_EQ(verify(sig(c.comment), c.announced), c.result) << c.comment;
}

TEST_F(UpdaterMinisign, TamperingIsRefused) {
  const std::string good = sig("timestamp:1\tversion:0.5.0");
  // The package changed after signing, both algorithms.
  const std::string legacy = sig("timestamp:1\tversion:0.5.0", true);
  // One appended byte must break both the prehashed and the legacy signature.
  write_file(package_, read_file(package_) + "!");
  EXPECT_EQ(verify(good), "The signature verification failed");
  EXPECT_EQ(verify(legacy), "The signature verification failed");
  // Dropping that byte restores the signed bytes, so the failures above came from the content
  // alone.
  write_file(package_, read_file(package_).substr(0, read_file(package_).size() - 1));
  EXPECT_EQ(verify(good), "ok");

  // A changed trusted comment breaks the global signature.
  std::string text = text_of(good);
  auto pos = text.find("version:0.5.0");
  std::string changed = text;
  // 13 is the length of "version:0.5.0". The same-length replacement keeps the text's layout, so
  // only the signed bytes differ.
  changed.replace(pos, 13, "version:0.9.0");
  // The announced version matches the edited comment, so only the global signature can refuse it.
  EXPECT_EQ(verify(base64(changed), "0.9.0"), "The signature verification failed");

  // Another key pair.
  TempDir other;
  KeyPair other_keys = make_keys(other.path());
  // Another key gives its own error text, not the generic verification failure.
  EXPECT_EQ(verify(good, "0.5.0", other_keys.pubkey_b64()),
            "The signature was created with a different key than the one provided");
}

TEST_F(UpdaterMinisign, CrlfLineEndsAreRead) {
  std::string text = text_of(sig("version:0.5.0"));
  std::string crlf;
  // A '\r' goes before each '\n', so every line ends in CRLF.
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(verify(base64(crlf)), "ok");
}

TEST_F(UpdaterMinisign, MalformedSignaturesTable) {
  const std::string text = text_of(sig("version:0.5.0"));
  auto lines = [&] {
    std::vector<std::string> out;
    size_t start = 0, nl;
    // The text is split at each '\n'. Anything after the last newline is dropped, and the ASSERT
    // expects exactly four lines.
    while ((nl = text.find('\n', start)) != std::string::npos) {
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  auto with_line = [&](size_t i, const std::string& replacement) {
    auto l = lines;
    l[i] = replacement;
    std::string t;
    for (const auto& x : l) t += x + "\n";
    return base64(t);
  };
  // The decoded signature line starts with two algorithm letters, which algo overwrites to test
  // unknown algorithms.
  std::string raw = decode_base64(lines[1]).value();
  auto algo = [&](const char* letters) {
    std::string r = raw;
    r[0] = letters[0];
    r[1] = letters[1];
    return with_line(1, base64(r));
  };
  // The real signature with one byte of its untrusted comment made invalid
  // UTF-8.
  std::string not_utf8_text = text;
  // Byte 0 lies in the untrusted comment, so the signature bytes themselves stay valid.
  not_utf8_text[0] = '\xff';
  const std::string not_utf8_signature = base64(not_utf8_text);
  const std::string kEncoding = "Invalid encoding in minisign data";
  const std::string kAlgorithm = "This signature algorithm is not supported by this implementation";
  const struct {
    std::string signature;
    std::string error;
  } cases[] = {
      {base64(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n"), kEncoding},
      {with_line(1, lines[1].substr(4)), kEncoding},
      {with_line(1, base64(raw + "xyz")), kEncoding},
      {with_line(1, lines[1] + "="), kEncoding},
      {with_line(1, "!" + lines[1].substr(1)), kEncoding},
      {with_line(2, "trusted_comment: version:0.5.0"), kEncoding},
      {with_line(3, lines[3].substr(0, 40)), kEncoding},
      {algo("Ex"), kAlgorithm},
      {algo("ed"), kAlgorithm},
      {algo("EE"), kAlgorithm},
      {"", kEncoding},
      {"not base64!", "invalid Base64 text: its length 11 is not a multiple of four"},
      {"abc$", "invalid Base64 text: unexpected character at offset 3"},
      {"ab=c", "invalid Base64 text: unexpected character at offset 2"},
      {"QR==", "invalid Base64 text: stray bits before the padding at offset 1"},
      {base64("\xff\xfe not utf-8"),
       "The signature " + base64("\xff\xfe not utf-8") +
           " could not be decoded, please check if it is a valid base64 string. The signature "
           "must be the contents of the `.sig` file generated by the packaging tool, as a string."},
      // A signature of a real one's size is quoted whole; a longer one up
      // to 2,048 characters.
      {not_utf8_signature,
       "The signature " + not_utf8_signature +
           " could not be decoded, please check if it is a valid base64 string. The signature "
           "must be the contents of the `.sig` file generated by the packaging tool, as a string."},
      {base64(std::string(3000, '\xff')),
       "The signature " + base64(std::string(3000, '\xff')).substr(0, 2048) + "\xe2\x80\xa6" +
           " could not be decoded, please check if it is a valid base64 string. The signature "
           "must be the contents of the `.sig` file generated by the packaging tool, as a string."},
  };
  // Streaming the signature names the failing row in the test output.
  for (const auto& c : cases) EXPECT_EQ(verify(c.signature), c.error) << c.signature;
}

TEST_F(UpdaterMinisign, MalformedPublicKeysTable) {
  const std::string good_sig = sig("version:0.5.0");
  const std::string pub = read_file(test_keys().pub);
  const size_t nl = pub.find('\n');
  const std::string comment = pub.substr(0, nl);
  // The public key file is a comment line followed by the Base64 key line.
  std::string key_line = pub.substr(nl + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.pop_back();
  std::string raw = decode_base64(key_line).value();
  // 42 is the decoded size of a valid key line. The 41-byte row below checks that a shorter one is
  // refused.
  ASSERT_EQ(raw.size(), 42u);
  std::string ed = raw;
  // A lowercase second letter is still accepted for a key, while the signature table refuses "ed".
  ed[1] = 'd';
  std::string bad_algo = raw;
  bad_algo[0] = 'X';
  const struct {
    std::string pubkey;
    std::string result;
  } cases[] = {
      {base64(comment + "\r\n" + key_line + "\r\n"), "ok"},
      {base64(comment + "\n" + base64(ed) + "\n"), "ok"},  // either case of the second letter
      {base64(comment + "\n"), "Invalid encoding in minisign data"},
      {base64(comment + "\n" + base64(raw.substr(0, 41)) + "\n"), "Invalid encoding in minisign data"},
      {base64(comment + "\n" + base64(bad_algo) + "\n"),
       "This signature algorithm is not supported by this implementation"},
      {"%%%%", "invalid Base64 text: unexpected character at offset 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(good_sig, "0.5.0", c.pubkey), c.result) << c.pubkey;
}

TEST(UpdaterMinisignFormat, Utf8Validation) {
  EXPECT_TRUE(is_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  // The bad inputs are, in order: a truncated two-byte sequence, an overlong form, a surrogate, a
  // code point above U+10FFFF, a stray continuation byte and a truncated three-byte sequence.
  for (std::string bad : {std::string("\xc3"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"),
                          std::string("\xf4\x90\x80\x80"), std::string("a\x80"),
                          std::string("\xe2\x82")}) {
    EXPECT_FALSE(is_utf8(bad));
  }
}

TEST(UpdaterMinisignFormat, EmptyPackageVerifies) {
  TempDir dir;
  fs::path empty = dir.path() / "empty";
  write_file(empty, "");
  // A zero-length package still gets a signature that verifies.
  std::string s = sign(test_keys(), empty, "version:1.0.0");
  EXPECT_TRUE(verify_package_file(empty, s, test_keys().pubkey_b64(), "1.0.0"));
}

}  // namespace
