/*
 * Tests address parsing and the two pattern kinds built on it. parse_url splits text into scheme,
 * host kind, lowercased host, optional port, path, userinfo, query and fragment, and derives an
 * origin and href from them. Input that cannot be put in canonical form gives an empty result.
 * parse_remote_origin_pattern accepts only a narrow subset of pattern text, keeps the source text
 * beside compiled protocol, hostname and port, and its matches is fed URLs from parse_url.
 * parse_label_pattern compiles shell-style wildcards that must cover a whole label.
 */
#include <gtest/gtest.h>

#include "context/label_pattern.hpp"
#include "context/url.hpp"
#include "context/url_pattern.hpp"

namespace ctx = corlune::context;
using ctx::HostKind;

// Each row lists the expected parts for one input. A port equal to the scheme's default collapses
// to none: 443 for https and 0080 for http both come out as -1 and are left out of origin().
TEST(ParseUrl, SplitsAddressesOfEveryScheme) {
  struct Case {
    const char* input;
    const char* scheme;
    HostKind kind;
    const char* host;
    int port;  // -1: none
    const char* path;
    const char* origin;
  };
  const Case cases[] = {
      {"https://Books.Tarnwick.EXAMPLE/a/b?q=1#f", "https", HostKind::Domain, "books.tarnwick.example", -1, "/a/b",
       "https://books.tarnwick.example"},
      {"HTTP://localhost:3000", "http", HostKind::Domain, "localhost", 3000, "/", "http://localhost:3000"},
      {"https://x.example:443/", "https", HostKind::Domain, "x.example", -1, "/", "https://x.example"},
      {"http://x.example:0080/", "http", HostKind::Domain, "x.example", -1, "/", "http://x.example"},
      {"  https://x.example/\t\n  ", "https", HostKind::Domain, "x.example", -1, "/", "https://x.example"},
      {"https://u:p@h.example/", "https", HostKind::Domain, "h.example", -1, "/", "https://h.example"},
      {"https://a@b@c.example/", "https", HostKind::Domain, "c.example", -1, "/", "https://c.example"},
      {"https:h.example/x", "https", HostKind::Domain, "h.example", -1, "/x", "https://h.example"},
      {"https:\\\\h.example\\a\\b", "https", HostKind::Domain, "h.example", -1, "/a/b", "https://h.example"},
      {"http://h.example/a/../b/./c", "http", HostKind::Domain, "h.example", -1, "/b/c", "http://h.example"},
      {"http://127.0.0.1:3000/", "http", HostKind::Ipv4, "127.0.0.1", 3000, "/", "http://127.0.0.1:3000"},
      {"http://0x7f.1/", "http", HostKind::Ipv4, "127.0.0.1", -1, "/", "http://127.0.0.1"},
      {"http://2130706433/", "http", HostKind::Ipv4, "127.0.0.1", -1, "/", "http://127.0.0.1"},
      {"http://[::1]:3000/", "http", HostKind::Ipv6, "[::1]", 3000, "/", "http://[::1]:3000"},
      {"wss://h.example:443/s", "wss", HostKind::Domain, "h.example", -1, "/s", "wss://h.example"},
      {"Corlune://localhost/index.html", "corlune", HostKind::Opaque, "localhost", -1, "/index.html",
       "corlune://localhost"},
      {"corlune://localhost", "corlune", HostKind::Opaque, "localhost", -1, "", "corlune://localhost"},
      {"about:blank", "about", HostKind::None, "", -1, "blank", "null"},
      {"data:text/html,<p>hi</p>", "data", HostKind::None, "", -1, "text/html,<p>hi</p>", "null"},
      {"blob:https://h.example/1234", "blob", HostKind::None, "", -1, "https://h.example/1234", "null"},
      {"MAILTO:a@b.example", "mailto", HostKind::None, "", -1, "a@b.example", "null"},
      {"file:///etc/hosts", "file", HostKind::None, "", -1, "/etc/hosts", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = ctx::parse_url(c.input);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host_kind, c.kind);
    EXPECT_EQ(url->host, c.host);
    // port is optional, so mapping absent to -1 lets one int column cover both cases.
    EXPECT_EQ(url->port ? int(*url->port) : -1, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->origin(), c.origin);
  }
  // One input with every part set checks the fields the table lacks. It also checks that href()
  // rebuilds the string unchanged, userinfo and the non-default 8443 included.
  auto full = ctx::parse_url("https://u:p@h.example:8443/a?b#c");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->username, "u");
  EXPECT_EQ(full->password, "p");
  EXPECT_EQ(full->query, "b");
  EXPECT_EQ(full->fragment, "c");
  EXPECT_EQ(full->href(), "https://u:p@h.example:8443/a?b#c");
}

// Each input must yield nothing. The reasons covered are: a missing or malformed scheme, an empty
// host, a port above 65535 or with a non-digit, broken bracketed IPv6, forbidden host characters,
// IPv4 with five parts or an octet above 255, and hosts holding percent escapes or raw non-ASCII
// bytes.
TEST(ParseUrl, RefusesWhatItCannotCanonicalise) {
  for (const char* input : {"", "null", "//h.example/", "1http://h/", "https://",
                            "http://h.example:65536/", "http://h.example:30a/",
                            "https://h%2eexample/", "https://xn--\xC3\xA9.example/",
                            "https://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94/",
                            "http://[::1/", "http://[zz]/", "http://a b/", "http://h<x/", "http://1.2.3.4.5/",
                            "http://256.0.0.1/"}) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(ctx::parse_url(input));
  }
}

TEST(RemoteOriginPattern, ParsesTheAcceptedSubset) {
  struct Case {
    const char* text;
    const char* protocol;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"https://books.tarnwick.example/*", "https", "books.tarnwick.example", ""},
      {"HTTPS://Books.Example:443/*", "https", "books.example", ""},
      {"http://localhost:3000/*", "http", "localhost", "3000"},
      {"http://localhost:03001", "http", "localhost", "3001"},
      {"http://localhost:80/", "http", "localhost", ""},
      {"https://h.example/*?*#*", "https", "h.example", ""},
      {"https://h.example/?#", "https", "h.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ctx::parse_remote_origin_pattern(c.text);
    ASSERT_TRUE(p);
    // source_text keeps the pattern exactly as written, case included; only compiled is
    // normalised.
    EXPECT_EQ(p->source_text, c.text);
    EXPECT_EQ(p->compiled.protocol, c.protocol);
    EXPECT_EQ(p->compiled.hostname, c.host);
    EXPECT_EQ(p->compiled.port, c.port);
  }
}

TEST(RemoteOriginPattern, RejectsEverythingElse) {
  for (const char* text : {"", "*", "books.example/*", "ws://h.example/*", "*://h.example/*", "https://*.h.example/*",
                           "https://h.example:*/*", "https://:name.example/*", "https://u:p@h.example/*",
                           "https://h.example/app/*", "https://h.example/(a)", "https://h.example/*?x=1",
                           "https://h.example/*#top", "https://{a,b}.example/*", "https://h.example:99999/*",
                           "https://h.example:/*", "https://h..example/*", "https://h.example./*",
                           "https://127.0.0.1/*", "https://[::1]/*", "https://h\\.example/*",
                           "https://h+.example/*", "https://h.example/*+"}) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(ctx::parse_remote_origin_pattern(text, &error));
    // A refusal's error text must quote the pattern it refused.
    EXPECT_NE(error.find(text), std::string::npos);
  }
}

TEST(RemoteOriginPattern, MatchesAsTheStandardSays) {
  auto prod = *ctx::parse_remote_origin_pattern("https://prod.host/*");
  auto dev = *ctx::parse_remote_origin_pattern("http://localhost:3000/*");
  auto dev1 = *ctx::parse_remote_origin_pattern("http://localhost:3001/*");
  struct Case {
    const ctx::RemoteOriginPattern* pattern;
    const char* input;
    bool match;
  };
  const Case cases[] = {
      {&prod, "https://PROD.HOST/", true},
      {&prod, "https://prod.host:443/a?b#c", true},
      {&prod, "https://prod.host", true},
      {&prod, "https://user:pw@prod.host/", true},
      {&prod, "https://prod.host/deep/path/x.html?q", true},
      {&prod, "https://prod.host:8443/", false},
      {&prod, "http://prod.host/", false},
      {&prod, "https://prod.host.evil.com/", false},
      {&prod, "https://prod.host@evil.com/", false},
      {&prod, "https://evil.com/?https://prod.host/", false},
      {&prod, "https://evil.com#prod.host", false},
      {&prod, "https://prod.host./", false},
      {&prod, "https://xprod.host/", false},
      {&prod, "wss://prod.host/", false},
      {&dev, "http://localhost:3000/x", true},
      {&dev, "http://localhost:3000", true},
      {&dev1, "http://LOCALHOST:3001/", true},
      {&dev, "http://localhost:3003/", false},
      {&dev, "http://127.0.0.1:3000/", false},
      {&dev, "http://[::1]:3000/", false},
      {&dev, "http://localhost/", false},
      {&dev, "ws://localhost:3000/", false},
      {&dev, "https://localhost:3000/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = ctx::parse_url(c.input);
    // Every input must parse, so a false in the table comes from matches and not from a parse
    // failure.
    ASSERT_TRUE(url);
    EXPECT_EQ(c.pattern->matches(*url), c.match);
  }
  // Opaque origins and unparseable text have no ParsedUrl to match.
  EXPECT_FALSE(ctx::parse_url("null"));
  EXPECT_FALSE(ctx::parse_url("not a url"));
}

// Label patterns are anchored and case-sensitive. * covers any run, the empty one included, and ?
// covers exactly one character. [..] is a set with ranges and ! for negation, and a ] placed first
// inside it is literal. A backslash makes the next character literal. An unclosed set or a
// trailing backslash is refused with a non-empty error.
TEST(LabelPattern, ParsesAndMatchesWholeLabels) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},      {"main", "Main", false},     {"main", "main ", false},
      {"main", "main2", false},    {"main", "", false},         {"main", "mai", false},
      {"*", "", true},             {"*", "anything", true},     {"main-*", "main-2", true},
      {"main-*", "main", false},   {"m?in", "moin", true},      {"m?in", "min", false},
      {"*a*b", "xxaxxbyb", true},  {"*a*b", "xxaxxby", false},  {"w[0-9]", "w7", true},
      {"w[0-9]", "wx", false},     {"w[!0-9]", "wx", true},     {"w[!0-9]", "w1", false},
      {"[]]x", "]x", true},        {"a\\*", "a*", true},        {"a\\*", "ab", false},
      {"[a-c][x-z]", "by", true},  {"[a-c][x-z]", "bw", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.label);
    auto p = ctx::parse_label_pattern(c.pattern);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->matches(c.label), c.match);
  }
  for (const char* bad : {"[abc", "main[", "x\\", "[!"}) {
    SCOPED_TRACE(bad);
    std::string error;
    EXPECT_FALSE(ctx::parse_label_pattern(bad, &error));
    EXPECT_FALSE(error.empty());
  }
}
