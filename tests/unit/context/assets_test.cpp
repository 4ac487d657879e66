/*
 * Tests serving of brotli-compressed embedded page files: reading them back, choosing a file for a
 * request URL with fallback to the index page, content types, the Access-Control-Allow-Origin
 * header, and the Content-Security-Policy header with script hashes and nonces. RealTable runs
 * against the program's own table and compares each decoded file with the copy under
 * CORLUNE_TEST_PAGE_DIR. FixtureTable builds small tables in memory so a stream can be broken on
 * purpose. The helpers compress with brotli and hash with libsodium, so expected values are
 * derived apart from the code under test. Percent-decoding and lossy UTF-8 repair are tested last.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <sodium.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "context/asset_server.hpp"
#include "context/embedded_assets.hpp"
#include "context/page_policy.hpp"
#include "context/text_util.hpp"
#include "context/url.hpp"
#include "corlune/build_settings.hpp"

namespace ctx = corlune::context;

namespace {

// Reads a page file byte for byte in binary mode, so served bytes can be compared with the source
// exactly.
std::string page_file(const std::string& name) {
  std::ifstream in(std::string(CORLUNE_TEST_PAGE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Builds a CSP hash source: SHA-256 of the bytes in padded standard base64, wrapped as 'sha256-…';
// the 32 digest bytes give 44 characters, so a source is 8 + 44 + 1 = 53 long.
std::string hash_source(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // The encoded length includes the terminating zero, so the string constructor stops at the end
  // of the base64 text.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::vector<std::uint8_t> compress(const std::string& data) {
  // The buffer is sized from brotli's worst-case bound plus slack; size goes in as the capacity
  // and comes back as the bytes written, hence the resize.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data());
  out.resize(size);
  return out;
}

const std::string kWrapperOrigin(corlune::settings::kWrapperOrigin);

// The program's policy: script-src already holds 'self' and 'unsafe-inline', and the hash sources
// are appended after them.
ctx::SecuritySettings program_security() {
  ctx::SecuritySettings s;
  s.csp = "default-src 'self' corlune: asset:; connect-src * http: https:; style-src 'self' 'unsafe-inline' "
          "https://fonts.example; font-src 'self' https://files.example; img-src 'self' data: blob: https:; "
          "script-src 'self' 'unsafe-inline'";
  return s;
}

// Sends the request as if from the wrapper's index page, so the webview origin is the wrapper
// origin unless a test passes its own.
ctx::AssetResponse get(const ctx::AssetSource& assets, const std::string& url,
                       const ctx::SecuritySettings& security = program_security()) {
  return ctx::serve_embedded_asset(assets, security, {url, kWrapperOrigin + "/index.html"});
}

// A small table built in the test: the files are compressed here, so a test
// can break one stream on purpose.
struct FixtureTable {
  // The compressed bytes live in streams, and entries is built from them in order; source is built
  // from entries, common and pages, so a test that fills common or pages afterwards must rebuild
  // source.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> streams;
  std::vector<ctx::AssetEntry> entries;
  std::vector<ctx::PolicyHashSource> common;
  std::vector<ctx::PolicyHashSource> page_sources;
  std::vector<ctx::PageHashes> pages;
  std::unique_ptr<ctx::EmbeddedAssetSource> source;

  explicit FixtureTable(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> s) : streams(std::move(s)) {
    for (const auto& [k, v] : streams) entries.push_back({k, v});
    source = std::make_unique<ctx::EmbeddedAssetSource>(ctx::EmbeddedAssetTable{entries, common, pages});
  }
};

}  // namespace

class RealTable : public ::testing::Test {
 protected:
  ctx::EmbeddedAssetSource assets{ctx::make_embedded_asset_table()};
};

TEST_F(RealTable, StoresTheFourFilesInOrderAndDecodesThemExactly) {
  auto list = assets.list_embedded_assets();
  std::vector<std::string> keys;
  for (const auto& [k, bytes] : list) keys.emplace_back(k);
  // Keys come back in the table's own order, not sorted, each starting with a slash.
  EXPECT_EQ(keys, (std::vector<std::string>{"/main.js", "/index.html", "/boot-policy.js", "/styles.css"}));
  for (const auto& [k, bytes] : list) {
    SCOPED_TRACE(std::string(k));
    // Two reads must give equal bytes, so decoding repeats exactly; k.substr(1) drops the slash to
    // name the file on disk.
    auto first = assets.read_embedded_asset(k);
    auto second = assets.read_embedded_asset(k);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(text(*first), page_file(std::string(k.substr(1))));
  }
  // Lookup is exact: no slash is added and case is not folded.
  EXPECT_FALSE(assets.read_embedded_asset("main.js"));
  EXPECT_FALSE(assets.read_embedded_asset("/Main.js"));
}

TEST_F(RealTable, HashSourcesAreThoseOfTheScriptsBytes) {
  // Every key, even one absent from the table, gets the same two script sources in order:
  // boot-policy.js first, then main.js.
  for (const char* key : {"/index.html", "/main.js", "/other"}) {
    auto sources = assets.policy_hash_sources(key);
    ASSERT_EQ(sources.size(), 2u) << key;
    EXPECT_EQ(sources[0].kind, ctx::HashKind::Script);
    EXPECT_EQ(sources[1].kind, ctx::HashKind::Script);
    EXPECT_EQ(sources[0].source, hash_source(text(*assets.read_embedded_asset("/boot-policy.js"))));
    EXPECT_EQ(sources[1].source, hash_source(text(*assets.read_embedded_asset("/main.js"))));
    EXPECT_EQ(sources[0].source.size(), 53u);
  }
  // Hashing the disk copy gives the same source, so the table holds the script's bytes unchanged.
  EXPECT_EQ(assets.policy_hash_sources("/main.js")[1].source, hash_source(page_file("main.js")));
}

TEST_F(RealTable, ServesEachRequestFromTheTable) {
  const std::string index = page_file("index.html");
  const std::map<std::string, std::string> files = {{"/main.js", page_file("main.js")},
                                                    {"/index.html", index},
                                                    {"/boot-policy.js", page_file("boot-policy.js")},
                                                    {"/styles.css", page_file("styles.css")}};
  struct Case {
    std::string url;
    std::string served;
    std::string type;
  };
  const std::string o = kWrapperOrigin;
  // Query and fragment are cut at whichever of ? or # comes first, escapes are decoded before
  // lookup, a trailing slash and a doubled leading slash are dropped, and /index finds
  // /index.html; unknown or differently cased names, dot segments, bad escapes, an encoded zero
  // byte, other origins and the empty URL all get the index page.
  const Case cases[] = {
      {o + "/", "/index.html", "text/html"},
      {o, "/index.html", "text/html"},
      {o + "/index.html", "/index.html", "text/html"},
      {o + "/index", "/index.html", "text/html"},
      {o + "/main.js", "/main.js", "text/javascript"},
      {o + "/main.js?x#y", "/main.js", "text/javascript"},
      {o + "/main.js#y?x", "/main.js", "text/javascript"},
      {o + "/boot-policy.js", "/boot-policy.js", "text/javascript"},
      {o + "/styles.css", "/styles.css", "text/css"},
      {o + "/styles.css/", "/styles.css", "text/css"},
      {o + "/m%61in.js", "/main.js", "text/javascript"},
      {o + "/%6D%61%69%6E%2E%6A%73", "/main.js", "text/javascript"},
      {o + "//main.js", "/main.js", "text/javascript"},
      {o + "/Main.js", "/index.html", "text/html"},
      {o + "/nope.js", "/index.html", "text/html"},
      {o + "/x.svg", "/index.html", "text/html"},
      {o + "/data.json", "/index.html", "text/html"},
      {o + "/../main.js", "/index.html", "text/html"},
      {o + "/./main.js", "/index.html", "text/html"},
      {o + "/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
      {o + "/%FF%FE", "/index.html", "text/html"},
      {o + "/%", "/index.html", "text/html"},
      {o + "/main.js%00", "/index.html", "text/html"},
      {o + "///", "/index.html", "text/html"},
      {"https://books.tarnwick.example/main.js", "/index.html", "text/html"},
      {"corlune://other/main.js", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = get(assets, c.url);
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(r.header("Content-Type"));
    EXPECT_EQ(*r.header("Content-Type"), c.type);
    EXPECT_EQ(text(r.body), files.at(c.served));
    // Only a response serving the index page carries a policy header.
    EXPECT_EQ(r.header("Content-Security-Policy") != nullptr, c.served == "/index.html");
    ASSERT_TRUE(r.header("Access-Control-Allow-Origin"));
    // Every case allows the wrapper origin because get passes the index page's URL as the
    // webview's.
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), kWrapperOrigin);
  }
}

TEST_F(RealTable, IndexPolicyGetsTheTwoScriptSourcesInOrder) {
  auto r = get(assets, kWrapperOrigin + "/");
  ASSERT_TRUE(r.header("Content-Security-Policy"));
  // The served script-src is the configured list with the two hash sources appended in table
  // order.
  auto policy = ctx::PagePolicy::parse(*r.header("Content-Security-Policy"));
  auto sources = assets.policy_hash_sources("/index.html");
  EXPECT_EQ(*policy.find("script-src"),
            (std::vector<std::string>{"'self'", "'unsafe-inline'", std::string(sources[0].source),
                                      std::string(sources[1].source)}));
  // Every other directive goes out as configured.
  auto configured = ctx::PagePolicy::parse(*program_security().csp);
  for (const auto& [name, srcs] : configured.directives) {
    if (name != "script-src") {
      EXPECT_EQ(*policy.find(name), srcs) << name;
    }
  }
  // Equal counts mean that no directive was added or dropped.
  EXPECT_EQ(policy.directives.size(), configured.directives.size());
}

TEST_F(RealTable, AllowOriginFollowsTheWebviewsOrigin) {
  struct Case {
    const char* webview;
    const char* expected;
  };
  // The allowed origin is the scheme, host and any port of the webview URL; data:, about:blank and
  // the empty URL give the literal text null.
  const Case cases[] = {{"corlune://localhost/index.html", "corlune://localhost"},
                        {"https://books.tarnwick.example/login", "https://books.tarnwick.example"},
                        {"http://localhost:3000/x", "http://localhost:3000"},
                        {"data:text/html,hi", "null"},
                        {"about:blank", "null"},
                        {"", "null"}};
  for (const auto& c : cases) {
    auto r = ctx::serve_embedded_asset(assets, program_security(), {kWrapperOrigin + "/main.js", c.webview});
    ASSERT_TRUE(r.header("Access-Control-Allow-Origin"));
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), c.expected) << c.webview;
  }
}

TEST(FixtureTableTest, BrokenStreamsCountAsAbsent) {
  // Two broken streams are made from good ones: half of a valid stream, and a valid stream with
  // one extra byte after its end; good_index itself stays whole as the fallback.
  auto good_index = compress("<!doctype html><p>fixture</p>");
  auto truncated_index = good_index;
  truncated_index.resize(truncated_index.size() / 2);
  auto trailing = compress("docs page");
  trailing.push_back(0x00);
  FixtureTable t({{"/docs.html", trailing},
                  {"/docs/index.html", compress("<html><p>docs index</p></html>")},
                  {"/index.html", good_index},
                  {"/broken.js", truncated_index}});
  // "/docs" skips the stream with bytes after its end and falls to "/docs/index.html".
  auto r = get(*t.source, kWrapperOrigin + "/docs");
  EXPECT_EQ(text(r.body), "<html><p>docs index</p></html>");
  EXPECT_EQ(*r.header("Content-Type"), "text/html");
  // A truncated stream falls through to the index page.
  r = get(*t.source, kWrapperOrigin + "/broken.js");
  EXPECT_EQ(text(r.body), "<!doctype html><p>fixture</p>");
  // An empty input does not decode either.
  EXPECT_FALSE(ctx::brotli_decode({}));
}

TEST(FixtureTableTest, MissingIndexGives500) {
  auto index = compress("<html></html>");
  // Cutting the index stream to three bytes leaves the fallback unreadable, so any request that
  // would end on the index page gets 500.
  index.resize(3);
  FixtureTable t({{"/index.html", index}, {"/a.js", compress("1")}});
  struct Case {
    std::string url;
    std::string body;
  };
  // The body names the decoded path without its leading slash and query; / reports index.html, and
  // the lone %E9 before t becomes one U+FFFD ahead of the valid é.
  for (const auto& c : {Case{kWrapperOrigin + "/nope/x.js?q", "asset not found: nope/x.js"},
                        Case{kWrapperOrigin + "/", "asset not found: index.html"},
                        Case{kWrapperOrigin + "/%E9t%C3%A9", "asset not found: \xEF\xBF\xBDt\xC3\xA9"}}) {
    auto r = get(*t.source, c.url);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(*r.header("Content-Type"), "text/plain");
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), kWrapperOrigin);
    EXPECT_FALSE(r.header("Content-Security-Policy"));
    EXPECT_EQ(text(r.body), c.body);
  }
}

TEST(FixtureTableTest, ContentTypeBySniffingThenSuffix) {
  // Twelve bytes: the PNG signature then filler, so sniffing sees a PNG under a .css name.
  const std::string png("\x89PNG\r\n\x1A\n....", 12);
  FixtureTable t({{"/index.html", compress("<!DOCTYPE html><title>x</title>")},
                  {"/logo.svg", compress("<svg xmlns='http://www.w3.org/2000/svg'></svg>")},
                  {"/page.svg", compress("<html><body></body></html>")},
                  {"/data.json", compress("{\"a\":1}")},
                  {"/frag.js", compress("  <div >x</div>")},
                  {"/img.css", compress(png)},
                  {"/readme", compress("plain words")},
                  {"/notes.txt", compress("text")}});
  struct Case {
    const char* path;
    const char* type;
  };
  // Sniffed content beats the suffix except for .svg; .json maps by suffix, and an unknown or
  // missing suffix with nothing sniffed gets text/html.
  const Case cases[] = {
      {"/logo.svg", "image/svg+xml"},    // a real .svg file keeps its suffix type
      {"/page.svg", "image/svg+xml"},    // no sniffing for .svg paths
      {"/missing.svg", "text/html"},     // the index page by fallback is HTML whatever the suffix
      {"/data.json", "application/json"},
      {"/frag.js", "text/html"},         // an HTML opening after white space wins
      {"/img.css", "image/png"},
      {"/readme", "text/html"},          // no suffix: the default
      {"/notes.txt", "text/html"},       // unknown suffix: the default
  };
  for (const auto& c : cases) {
    auto r = get(*t.source, kWrapperOrigin + c.path);
    EXPECT_EQ(*r.header("Content-Type"), c.type) << c.path;
  }
}

TEST(PagePolicyTest, AddsSourcesAndNoncesAsConfigured) {
  // nonces counts up from next, so resetting it to 41 makes the first nonce of each serve 42.
  std::uint64_t next = 41;
  ctx::NonceSource nonces = [&] { return ++next; };
  const std::string page_text =
      "<html><script nonce=\"__CORLUNE_SCRIPT_NONCE__\"></script>"
      "<script nonce=\"__CORLUNE_SCRIPT_NONCE__\"></script><style nonce=\"__CORLUNE_STYLE_NONCE__\"></style></html>";
  FixtureTable t({{"/index.html", compress(page_text)}});
  // common applies to every page and page_sources only to /index.html; source is rebuilt because
  // the constructor built it while these lists were empty.
  t.common = {{ctx::HashKind::Script, "'sha256-A'"}, {ctx::HashKind::Style, "'sha256-S'"}};
  t.page_sources = {{ctx::HashKind::Script, "'sha256-P'"}};
  t.pages = {{"/index.html", t.page_sources}};
  t.source = std::make_unique<ctx::EmbeddedAssetSource>(ctx::EmbeddedAssetTable{t.entries, t.common, t.pages});

  struct Case {
    const char* name;
    std::string csp;
    ctx::PolicyModification modification;
    std::map<std::string, std::vector<std::string>> expected;
  };
  // Script nonces come first, one per placeholder in page order (42, 43), then the style nonce 44;
  // common sources follow, then page sources, and a created directive starts with 'self'. In the
  // third case script-src is listed and left alone, so it uses no nonce and the style nonce is 42;
  // true turns off every change.
  const std::vector<Case> cases = {
      {"missing directives are created", "default-src 'none'", false,
       {{"default-src", {"'none'"}},
        {"script-src", {"'self'", "'nonce-42'", "'nonce-43'", "'sha256-A'", "'sha256-P'"}},
        {"style-src", {"'self'", "'nonce-44'", "'sha256-S'"}}}},
      {"'self' is not repeated; later directive replaces earlier", "script-src x; script-src 'self' y;", false,
       {{"script-src", {"'self'", "y", "'nonce-42'", "'nonce-43'", "'sha256-A'", "'sha256-P'"}},
        {"style-src", {"'self'", "'nonce-44'", "'sha256-S'"}}}},
      {"a listed directive stays untouched", "script-src 'self'", std::vector<std::string>{"script-src"},
       {{"script-src", {"'self'"}}, {"style-src", {"'self'", "'nonce-42'", "'sha256-S'"}}}},
      {"the flag stops every change", "script-src a", true, {{"script-src", {"a"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next = 41;
    ctx::SecuritySettings s;
    s.csp = c.csp;
    s.policy_modification = c.modification;
    auto r = ctx::serve_embedded_asset(*t.source, s, {kWrapperOrigin + "/", kWrapperOrigin}, nonces, kWrapperOrigin);
    auto policy = ctx::PagePolicy::parse(*r.header("Content-Security-Policy"));
    std::map<std::string, std::vector<std::string>> got(policy.directives.begin(), policy.directives.end());
    EXPECT_EQ(got, c.expected);
  }
  // The page carries the nonces in place of the placeholders.
  next = 41;
  ctx::SecuritySettings s;
  s.csp = "default-src 'self'";
  auto r = ctx::serve_embedded_asset(*t.source, s, {kWrapperOrigin + "/", kWrapperOrigin}, nonces, kWrapperOrigin);
  // Placeholders are replaced in document order with the same numbers the policy lists.
  EXPECT_EQ(text(r.body),
            "<html><script nonce=\"42\"></script><script nonce=\"43\"></script><style nonce=\"44\"></style></html>");
  // Without sources or placeholders a missing directive stays missing.
  ctx::PagePolicy policy = ctx::PagePolicy::parse("default-src 'self'");
  std::string plain = "<p>";
  // With no sources to add and no placeholder in the text, add_policy_sources creates no
  // script-src and the policy is written back as it was parsed.
  ctx::add_policy_sources(policy, plain, "script-src", ctx::kScriptNoncePlaceholder, {}, nonces);
  EXPECT_EQ(policy.write(), "default-src 'self'");
  // Without a configured policy no header is sent.
  auto no_policy = ctx::serve_embedded_asset(*t.source, ctx::SecuritySettings{}, {kWrapperOrigin + "/", kWrapperOrigin});
  EXPECT_FALSE(no_policy.header("Content-Security-Policy"));
}

TEST_F(RealTable, ArbitraryRequestPathsGetATableFile) {
  std::set<std::string> files;
  for (const auto& [k, _] : assets.list_embedded_assets()) files.insert(text(*assets.read_embedded_asset(k)));
  // Subtracting one drops only the literal's terminator; the embedded zero byte is kept because
  // the string is built with an explicit length.
  static const char kAlphabet[] = "/%.?#aAmMiInN2eE0Ffjs\\\x00\xC3\xA9\xFF ";
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  // A fixed seed makes each run see the same 3000 URLs.
  std::mt19937 random(20261216);
  for (int i = 0; i < 3000; ++i) {
    std::string tail;
    const int length = static_cast<int>(random() % 24);
    for (int k = 0; k < length; ++k) tail += alphabet[random() % alphabet.size()];
    // Four in five URLs start with the wrapper origin, and the rest are bare tails.
    const std::string url = (i % 5 ? kWrapperOrigin : std::string()) + tail;
    auto r = get(assets, url);
    ASSERT_EQ(r.status, 200) << url;
    // Every body must equal one of the table's decoded files, so no path reaches outside the
    // table.
    ASSERT_TRUE(files.count(text(r.body))) << url;
    (void)ctx::parse_url(url);
  }
}

TEST(TextUtil, PercentDecodingAndLossyUtf8) {
  struct Case {
    std::string input;
    std::string decoded;  // after percent-decoding and UTF-8 repair
  };
  const std::string R = "\xEF\xBF\xBD";
  // Incomplete or non-hex escapes stay as text; a valid prefix of a broken sequence becomes one
  // U+FFFD, and each byte that can begin no sequence or has no valid lead becomes its own, as the
  // overlong, surrogate and out-of-range cases count.
  const Case cases[] = {
      {"m%61in.js", "main.js"},
      {"%4a%4A", "JJ"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%C3%A9", "\xC3\xA9"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%C3", R},                           // truncated
      {"%C3x", R + "x"},
      {"%E2%82x", R + "x"},                 // one replacement for the valid prefix
      {"%C0%AF", R + R},                    // overlong
      {"%ED%A0%80", R + R + R},             // surrogate
      {"%F4%90%80%80", R + R + R + R},      // above U+10FFFF
      {"%FF%80", R + R},
      {"a%00b", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctx::utf8_lossy(ctx::percent_decode(c.input)), c.decoded) << c.input;
  }
}
