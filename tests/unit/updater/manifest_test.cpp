/*
 * Unit tests for the updater's release-manifest reader and its helpers. Each manifest test passes
 * JSON text to read_release_manifest and checks one of three outcomes: text that is not JSON
 * (is_json false, with json_error), JSON that is rejected (error's display text), or a manifest
 * whose fields are checked and handed to choose_package with a Platform. The remaining tests call
 * the small helpers directly: URL template filling, version percent-encoding, capping of echoed
 * input, RFC 3339 checking, Content-Length parsing and status-line texts.
 */
#include <gtest/gtest.h>

#include "shell/facilities/updater/http.hpp"
#include "shell/facilities/updater/manifest.hpp"

namespace {
using namespace corlune::shell::updater;

// The platform most tests use; PlatformChoice shows its fields produce the keys "linux-x86_64-app"
// and then "linux-x86_64", in that order.
const Platform kLinux{"linux", "x86_64", "app"};
// The signature text that every accepted form carries; the tests compare it byte for byte and
// never decode it.
const std::string kSig = "c2ln";

// Expects the text to decode as JSON, but still returns a value if it does not. A manifest that is
// accepted by mistake returns "<no error>", so the table shows it as a mismatch rather than a
// crash.
std::string error_of(const std::string& json) {
  auto r = read_release_manifest(json);
  EXPECT_TRUE(r.is_json) << json;
  if (!r.error) return "<no error>";
  return r.error->display_text();
}

// The three accepted shapes are an object with a per-platform map, a flat object with url and
// signature at the top (there "name" stands in for "version" and pub_date may be null), and a
// six-element array. In the array, index 0 is the version, 1 the notes, 4 the url and 5 the
// signature. A "v" or "vv" prefix still reads as 0.5.0.
TEST(UpdaterManifest, ReadsTheThreeForms) {
  const char* forms[] = {
      R"({"version":"v0.5.0","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z",
          "platforms":{"linux-x86_64-app":{"url":"https://h/p.tar.gz","signature":"c2ln"}}})",
      R"({"name":"0.5.0","notes":"Fixes","pub_date":null,"url":"https://h/p.tar.gz","signature":"c2ln"})",
      R"(["vv0.5.0","Fixes",null,null,"https://h/p.tar.gz","c2ln"])",
  };
  for (const char* text : forms) {
    auto r = read_release_manifest(text);
    // On failure, prints the manifest error if there is one, otherwise the JSON decoding error.
    ASSERT_TRUE(r.manifest) << text << " -> " << (r.error ? r.error->display_text() : r.json_error);
    EXPECT_EQ(r.manifest->version.to_string(), "0.5.0");
    EXPECT_EQ(r.manifest->notes, "Fixes");
    // In the flat forms, the top-level url and signature serve whatever platform is asked for.
    auto pkg = choose_package(*r.manifest, kLinux);
    ASSERT_TRUE(pkg);
    EXPECT_EQ(pkg.value().url, "https://h/p.tar.gz");
    EXPECT_EQ(pkg.value().signature, kSig);
  }
}

TEST(UpdaterManifest, NotesComeBackUnchanged) {
  auto r = read_release_manifest(
      R"({"version":"0.5.0","notes":"a \"q\" \\ back\nline \u00e9 \u2028","url":"https://h/p","signature":"s"})");
  ASSERT_TRUE(r.manifest);
  EXPECT_EQ(*r.manifest->notes, "a \"q\" \\ back\nline \xc3\xa9 \xe2\x80\xa8");
}

// Each row pairs a manifest with the exact error text expected. Duplicates of known fields are
// refused, and "name" and "version" count as the same field. A repeated platform key is refused,
// so a second entry cannot replace the first. An integer too large is reported as floating point.
// A url that is null gives the same message as one that is absent. pub_date must be RFC 3339, and
// version errors come from version-number parsing.
TEST(UpdaterManifest, RejectionTable) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"notes":null,"url":"https://h/p","signature":"s"})", "missing field `version`"},
      {R"({"version":"0.5.0","version":"0.6.0","url":"https://h/p","signature":"s"})",
       "duplicate field `version`"},
      {R"({"name":"0.5.0","version":"0.5.0","url":"https://h/p","signature":"s"})",
       "duplicate field `version`"},
      {R"({"version":"0.5.0","url":"https://h/p","url":"https://h/q","signature":"s"})",
       "duplicate field `url`"},
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"},
           "linux-x86_64":{"url":"https://evil/p","signature":"s"}}})",
       "duplicate field `linux-x86_64`"},
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s","signature":"t"}}})",
       "duplicate field `signature`"},
      {R"({"version":5,"url":"https://h/p","signature":"s"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"version":"0.5.0","notes":123456789012345678901234567890,"url":"https://h/p","signature":"s"})",
       "invalid type: floating point `1.2345678901234568e+29`, expected a string"},
      {R"({"version":"0.5.0","notes":["x"],"url":"https://h/p","signature":"s"})",
       "invalid type: sequence, expected a string"},
      {R"({"version":"0.5.0","url":true,"signature":"s"})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"version":"0.5.0","platforms":"x"})",
       "invalid type: string \"x\", expected a map of platform entries"},
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":{"signature":"s"}}})", "missing field `url`"},
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})",
       "missing field `signature`"},
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":[]}})",
       "invalid type: sequence, expected a platform entry object"},
      {R"({"version":"0.5.0"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.5.0","url":null,"signature":"s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.5.0","url":"https://h/p"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.5.0","pub_date":"yesterday","url":"https://h/p","signature":"s"})",
       "invalid value for `pub_date`: unexpected character at position 0"},
      {R"({"version":"0.5.0","pub_date":"2026-02-30T00:00:00Z","url":"https://h/p","signature":"s"})",
       "invalid value for `pub_date`: the day is out of range"},
      {R"({"version":"99999999999999999999.0.0","url":"https://h/p","signature":"s"})",
       "value of major version number exceeds u64::MAX"},
      {R"({"version":"0.5","url":"https://h/p","signature":"s"})",
       "unexpected end of input while parsing patch version number"},
      {R"({"version":"0.5.0","url":"not a url","signature":"s"})",
       "invalid value for `url`: Bad scheme"},
      {R"(["0.5.0",null,null,null,"https://h/p"])", "invalid length 5, expected an array of six elements"},
      {R"(["0.5.0",null,null,{"linux-x86_64":{"url":"https://h/p","signature":"s"},
          "linux-x86_64":{"url":"https://h/q","signature":"s"}},null,null])",
       "duplicate field `linux-x86_64`"},
      {R"("0.5.0")",
       "invalid type: string \"0.5.0\", expected a release manifest (an object or an array of six elements)"},
      {R"(null)",
       "invalid type: null, expected a release manifest (an object or an array of six elements)"},
  };
  // The JSON text is streamed with each failure so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.json;
}

// Duplicates are only checked for recognised members: a repeated unknown key, or repeats inside an
// unrecognised object or array, do not reject the manifest.
TEST(UpdaterManifest, DuplicatesOfUnknownMembersAndInsideOtherObjectsAreIgnored) {
  auto r = read_release_manifest(
      R"({"version":"0.5.0","x":1,"x":2,"meta":{"url":1,"url":2},"list":[{"a":1},{"a":1}],
          "url":"https://h/p","signature":"s"})");
  EXPECT_TRUE(r.manifest) << (r.error ? r.error->display_text() : "");
}

// Text that is not JSON at all never reaches manifest checks; the decoder's own message,
// containing "parse error", lands in json_error.
TEST(UpdaterManifest, BodyThatIsNoJsonIsADecodingError) {
  auto r = read_release_manifest("<html>nope</html>");
  EXPECT_FALSE(r.is_json);
  EXPECT_NE(r.json_error.find("parse error"), std::string::npos) << r.json_error;
}

// Nesting deeper than any manifest needs is refused as undecodable, wherever
// it is; up to the limit a document is read as before.
TEST(UpdaterManifest, NestingDepthIsLimited) {
  // Builds depth brackets around inner, for example nested(2) is "[[]]".
  auto nested = [](int depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  // Builds nested objects, for example deep_objects(2) is {"a":{"a":1}}.
  auto deep_objects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{\"a\":";
    return s + "1" + std::string(depth, '}');
  };
  const std::string kValid = R"("version":"0.5.0","url":"https://h/p","signature":"s")";
  // The limit counts every container level. An object holding a 128-deep array is 129 levels and
  // is refused. An object holding platforms, holding an entry, holding 126 arrays is also 129
  // levels and is refused. An object holding 127 arrays is exactly 128 levels and is accepted.
  const std::string kTooDeep = "parse error: the JSON nests deeper than 128 levels";
  const struct {
    const char* name;
    std::string text;
    std::string json_error;  // empty: the text is JSON
    std::string error;       // the manifest's error; empty: a manifest
  } cases[] = {
      {"128 arrays", nested(128), "", "invalid length 1, expected an array of six elements"},
      {"129 arrays", nested(129), kTooDeep, ""},
      {"60 KB nested 30,000 deep", nested(30000), kTooDeep, ""},
      {"deep objects", deep_objects(5000), kTooDeep, ""},
      {"deep inside an ignored member", "{" + kValid + R"(,"x":)" + nested(128) + "}", kTooDeep, ""},
      {"deep inside a platform entry",
       R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s","x":)" +
           nested(126) + "}}}",
       kTooDeep, ""},
      {"ignored member within the limit", "{" + kValid + R"(,"x":)" + nested(127) + "}", "", ""},
  };
  // For each row, the decoding flag, the decoding text, the manifest error and the presence of a
  // manifest must all agree with the row.
  for (const auto& c : cases) {
    auto r = read_release_manifest(c.text);
    EXPECT_EQ(r.is_json, c.json_error.empty()) << c.name;
    EXPECT_EQ(r.json_error, c.json_error) << c.name;
    EXPECT_EQ(r.error ? r.error->display_text() : "", c.error) << c.name;
    EXPECT_EQ(r.manifest.has_value(), c.json_error.empty() && c.error.empty()) << c.name;
  }
}

// Whatever the server sends, an error text quotes at most 2,048 characters
// of it, then an ellipsis.
TEST(UpdaterManifest, EchoedInputIsCapped) {
  // The three-byte UTF-8 sequence that the capped texts end with.
  const std::string kEllipsis = "\xe2\x80\xa6";
  const std::string big(10'000'000, 'a');
  // In every capped row, the quoted excerpt is 2,048 characters, counting the opening quote or the
  // "0." prefix, and then the ellipsis. The column figures sit one past the last character read,
  // for example 1 + 10,000,000 + 1.
  const struct {
    const char* name;
    std::string text;
    std::string json_error;  // the decoding error, or
    std::string error;       // the manifest's error
  } cases[] = {
      {"unterminated 10 MB string", "\"" + big,
       "[json.exception.parse_error.101] parse error at line 1, column 10000002: syntax error while parsing "
       "value - invalid string: missing closing quote; last read: '\"" + std::string(2047, 'a') + kEllipsis + "'",
       ""},
      // The token quotes text of the reader's own message.
      {"token holding the message's own words", "\"" + std::string(3000, 'a') + "'; expected x",
       "[json.exception.parse_error.101] parse error at line 1, column 3015: syntax error while parsing "
       "value - invalid string: missing closing quote; last read: '\"" + std::string(2047, 'a') + kEllipsis + "'",
       ""},
      {"long number overflowing", "[" + std::string(100000, '9') + "e99999]",
       "[json.exception.out_of_range.406] number overflow parsing '" + std::string(2048, '9') + kEllipsis + "'",
       ""},
      {"long invalid number", "0." + std::string(2500, '9') + "x",
       "[json.exception.parse_error.101] parse error at line 1, column 2503: syntax error while parsing value - "
       "invalid literal; last read: '0." + std::string(2046, '9') + kEllipsis + "'; expected end of input",
       ""},
      {"10 MB string of the wrong type", R"({"version":"0.5.0","platforms":")" + big + "\"}", "",
       "invalid type: string \"" + std::string(2048, 'a') + kEllipsis + "\", expected a map of platform entries"},
      {"short string of the wrong type", R"({"version":"0.5.0","platforms":"x"})", "",
       "invalid type: string \"x\", expected a map of platform entries"},
      {"2,048 characters exactly", R"({"version":"0.5.0","platforms":")" + std::string(2048, 'b') + "\"}", "",
       "invalid type: string \"" + std::string(2048, 'b') + "\", expected a map of platform entries"},
  };
  for (const auto& c : cases) {
    auto r = read_release_manifest(c.text);
    EXPECT_EQ(r.is_json, c.json_error.empty()) << c.name;
    // Takes the decoding error first, then the manifest error, then the placeholder, matching
    // which of the row's two fields is expected.
    const std::string got = !r.is_json ? r.json_error : r.error ? r.error->display_text() : "<no error>";
    // A text far too long is reported by its size, not printed.
    if (got.size() > 10000) {
      ADD_FAILURE() << c.name << ": an error text of " << got.size() << " characters";
      continue;
    }
    EXPECT_EQ(got, c.json_error.empty() ? c.error : c.json_error) << c.name;
  }
}

// The cap counts UTF-8 characters, not bytes, and never splits one. 2,100 three-byte euros keep
// 2,048 euros plus the ellipsis. 2,047 x's plus a euro is exactly 2,048 characters, so the euro is
// kept whole before the ellipsis. Input of exactly 2,048 characters gets no ellipsis.
TEST(UpdaterEcho, CapsAtWholeCharacters) {
  const std::string e = "\xe2\x80\xa6";
  const std::string euro = "\xe2\x82\xac";
  std::string euros;
  for (int i = 0; i < 2100; ++i) euros += euro;
  std::string expected;
  for (int i = 0; i < 2048; ++i) expected += euro;
  const struct {
    std::string input, output;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {std::string(2048, 'x'), std::string(2048, 'x')},
      {std::string(2049, 'x'), std::string(2048, 'x') + e},
      {euros, expected + e},
      {std::string(2047, 'x') + euro + "tail", std::string(2047, 'x') + euro + e},
  };
  for (const auto& c : cases) EXPECT_EQ(echo_input(c.input), c.output) << c.input.size();
}

TEST(UpdaterManifest, PlatformChoice) {
  auto with = [](const char* platforms) {
    return *read_release_manifest(std::string(R"({"version":"0.5.0","url":"https://top/p","signature":"t","platforms":)") +
                                  platforms + "}")
                .manifest;
  };
  const char* both =
      R"({"linux-x86_64":{"url":"https://plain/p","signature":"s"},"linux-x86_64-app":{"url":"https://app/p","signature":"s"}})";
  // When both keys exist, the bundle-specific key wins over the plain os-arch key.
  EXPECT_EQ(choose_package(with(both), kLinux).value().url, "https://app/p");
  const char* plain =
      R"({"linux-x86_64":{"url":"https://plain/p","signature":"s"},"linux-aarch64":{"url":"https://arm/p","signature":"s"}})";
  // Without a bundle-specific key, the plain key for the same architecture is used; an entry for
  // another architecture is never taken.
  EXPECT_EQ(choose_package(with(plain), kLinux).value().url, "https://plain/p");
  auto other = choose_package(with(R"({"linux-aarch64":{"url":"https://arm/p","signature":"s"}})"), kLinux);
  ASSERT_FALSE(other);
  // The error lists every key tried, in the order tried.
  EXPECT_EQ(other.error().display_text(),
            "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in "
            "the response `platforms` object");
  // The keys tried follow the build's platform.
  auto arm = choose_package(with(R"({"linux-x86_64":{"url":"https://l/p","signature":"s"}})"),
                            Platform{"linux", "aarch64", "app"});
  EXPECT_EQ(arm.error().display_text(),
            "None of the fallback platforms `[\"linux-aarch64-app\", \"linux-aarch64\"]` were found "
            "in the response `platforms` object");
}

TEST(UpdaterManifest, TemplateFilling) {
  const std::string tpl = "https://books.example/api/desktop/update/{{target}}/{{arch}}/{{current_version}}";
  // fill_template replaces {{target}}, {{arch}}, {{current_version}} and {{bundle_type}} with the
  // platform fields and the version.
  EXPECT_EQ(fill_template(tpl, "0.4.28", kLinux),
            "https://books.example/api/desktop/update/linux/x86_64/0.4.28");
  // The version is percent-encoded, so "+" becomes %2B.
  EXPECT_EQ(fill_template(tpl, "1.2.3+7", kLinux),
            "https://books.example/api/desktop/update/linux/x86_64/1.2.3%2B7");
  // Placeholders written with percent-encoded braces are filled too.
  EXPECT_EQ(fill_template("https://h/%7B%7Btarget%7D%7D/{{bundle_type}}?v=%7B%7Bcurrent_version%7D%7D",
                          "1.0.0", kLinux),
            "https://h/linux/app?v=1.0.0");
  // Control bytes, "+", DEL and every non-ASCII byte become %XX with uppercase hex; letters and
  // "-" stay as they are.
  EXPECT_EQ(percent_encode_version(std::string("a\x01+\x7f\xc3\xa9-", 7)), "a%01%2B%7F%C3%A9-");
}

TEST(UpdaterManifest, Rfc3339) {
  // A false return means the text is accepted. Lowercase t and z, a space separator, a leap second
  // of 60, the leap day of 2024 and both offset signs all pass.
  for (const char* ok : {"2026-01-02T03:04:05Z", "2026-01-02t03:04:05.123z", "2024-02-29 23:59:60+14:00",
                         "2026-12-31T00:00:00-05:30"}) {
    EXPECT_FALSE(check_rfc3339(ok)) << ok;
  }
  // Refused: a date alone, no offset, 29 February in a non-leap year, month 13, hour 24, trailing
  // text, an empty fraction, and an offset without its colon.
  for (const char* bad : {"2026-01-02", "2026-01-02T03:04:05", "2025-02-29T00:00:00Z",
                          "2026-13-01T00:00:00Z", "2026-01-02T24:00:00Z", "2026-01-02T03:04:05Zx",
                          "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+2400"}) {
    EXPECT_TRUE(check_rfc3339(bad)) << bad;
  }
}

TEST(UpdaterHttp, ContentLengthAndStatusTexts) {
  // Decimal only, with an optional leading "+", covering the full 64-bit unsigned range up to
  // UINT64_MAX.
  EXPECT_EQ(parse_content_length("2500"), 2500u);
  EXPECT_EQ(parse_content_length("+5"), 5u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  // Empty text, a sign alone, a minus sign, letters, inner spaces, one past UINT64_MAX and hex are
  // all refused.
  for (const char* bad : {"", "+", "-1", "abc", "1 2", "18446744073709551616", "0x10"}) {
    EXPECT_FALSE(parse_content_length(bad)) << bad;
  }
  EXPECT_EQ(status_line_text(404), "404 Not Found");
  EXPECT_EQ(status_line_text(500), "500 Internal Server Error");
  // A code with no known reason phrase gets a placeholder phrase instead.
  EXPECT_EQ(status_line_text(299), "299 <unknown status code>");
  EXPECT_EQ(user_agent().size(), 27u);
}

}  // namespace
