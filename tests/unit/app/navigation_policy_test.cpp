/*
 * Tests the navigation predicate and its logging guard, both against a table of (scheme, host)
 * pairs and against full addresses run through the shell's URL parser. policy_cases builds its
 * rows from the build settings, so the expected result for loopback hosts follows kDevOrigins
 * rather than a fixed value. raw builds ParsedUrl directly to show that the predicate compares
 * bytes as given, while the parser rows show the lowering and stripping that happen before it. The
 * guard tests require exactly one stderr line per refusal, carrying only scheme and host, and
 * nothing for allowed targets.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/navigation_policy.hpp"
#include "shell/api/window.hpp"
#include "corlune/build_settings.hpp"

namespace {

namespace cfg = corlune::settings;
using vessa_desktop_app_lib::guard_navigation;
using vessa_desktop_app_lib::is_navigation_allowed;

using corlune::shell::ParsedUrl;
using corlune::shell::parse_navigation_url;

// Copies a settings view into an owned string so it can be concatenated and stored in rows.
std::string s(std::string_view v) { return std::string(v); }

// One row: a label printed on mismatch, the scheme and host as the parser gives them (nullopt for
// no host), and the expected verdict.
struct PolicyCase {
  const char* what;
  std::string scheme;
  std::optional<std::string> host;
  bool allowed;
};

// Rows are (scheme, host) exactly as the URL parser hands them over.
std::vector<PolicyCase> policy_cases() {
  // These hosts are turned into variants (trailing dot, prefix, extra labels, glued letter) so
  // that the rows pin down exact-match and subdomain rules.
  const std::string auth = s(cfg::kAuthProviderDomain);
  const std::string pay = s(cfg::kPaymentProviderDomain);
  const std::string prod = s(cfg::kProductionHost);
  // By these rows, any scheme other than exactly "http", "https" or "file" passes whatever its
  // host, "file" always fails, and http or https needs a host. The production host must match
  // exactly, while a provider domain needs at least one label and a dot before it.
  return {
      {"app scheme", s(cfg::kAppScheme), s(cfg::kAppHost), true},
      {"app scheme, other host", s(cfg::kAppScheme), "evil.test", true},
      {"about:blank", "about", std::nullopt, true},
      {"data address", "data", std::nullopt, true},
      {"blob address", "blob", std::nullopt, true},
      // The window never shows local files, whoever asks.
      {"file address", "file", std::nullopt, false},
      {"file address with a host", "file", "server", false},
      {"other scheme with a foreign host", "ftp", "evil.test", true},
      {"upper-case scheme is not http", "HTTP", "evil.test", true},
      {"https without host", "https", std::nullopt, false},
      {"http without host", "http", std::nullopt, false},
      {"loopback name", "http", "localhost", cfg::kDevOrigins},
      {"loopback address", "https", "127.0.0.1", cfg::kDevOrigins},
      {"upper-case host is not lowered here", "http", "LOCALHOST", false},
      {"IPv6 loopback", "http", "[::1]", false},
      {"other loopback address", "http", "127.0.0.2", false},
      {"wrapper host over http", "http", s(cfg::kWrapperHttpHost), true},
      {"production host", "https", prod, true},
      {"production host over http", "http", prod, true},
      {"legacy host", "https", s(cfg::kLegacyHost), true},
      {"production host with trailing dot", "https", prod + ".", false},
      {"production host as a prefix", "https", prod + ".evil.test", false},
      {"label under production host", "https", "x." + prod, false},
      {"one label under sign-in provider", "https", "a." + auth, true},
      {"labels under sign-in provider", "https", "a.b." + auth, true},
      {"bare sign-in provider domain", "https", auth, false},
      {"letter before sign-in provider domain", "https", "x" + auth, false},
      {"hyphen before sign-in provider domain", "https", "x-" + auth, false},
      {"sign-in provider domain as a prefix", "https", auth + ".evil.test", false},
      {"one label under payment provider", "https", "js." + pay, true},
      {"labels under payment provider", "http", "a.b." + pay, true},
      {"bare payment provider domain", "https", pay, false},
      {"letter before payment provider domain", "https", "x" + pay, false},
      {"foreign host", "https", "evil.test", false},
      {"empty host", "https", "", false},
  };
}

// Built without the parser, so that the predicate's byte-for-byte
// comparison shows.
ParsedUrl raw(const PolicyCase& c) { return ParsedUrl{c.scheme, c.host}; }

// EXPECT instead of ASSERT, so one wrong row does not hide the others.
TEST(NavigationPolicy, TableOfTargets) {
  for (const PolicyCase& c : policy_cases()) {
    EXPECT_EQ(is_navigation_allowed(raw(c)), c.allowed) << c.what;
  }
}

// Addresses as the webview reports them, through the shell's URL parser.
TEST(NavigationPolicy, AddressesThroughTheParser) {
  const std::string prod = s(cfg::kProductionHost);
  const std::string auth = s(cfg::kAuthProviderDomain);
  struct Row {
    std::string address;
    bool allowed;
  };
  // By the expected values, the parser lowers scheme and host ("A.B." passes) and drops user info
  // ("u:p@localhost" counts as localhost). It keeps a trailing dot, so "prod." still fails. For
  // "blob:", only the outer scheme is judged.
  const std::vector<Row> rows = {
      {s(cfg::kWrapperOrigin) + "/index.html", true},
      {"about:blank", true},
      {"data:text/html,<p>x</p>", true},
      {"blob:https://evil.test/0b1c", true},
      {"file:///etc/passwd", false},
      {"FILE://server/share/x", false},
      {"HTTPS://LOCALHOST:8443/x", cfg::kDevOrigins},
      {"http://localhost:3000/", cfg::kDevOrigins},
      {"http://localhost:3001/", cfg::kDevOrigins},
      {"http://localhost:3002/", cfg::kDevOrigins},
      {"http://127.0.0.1:9/", cfg::kDevOrigins},
      {"http://u:p@localhost/", cfg::kDevOrigins},
      {"http://[::1]:3000/", false},
      {"https://" + prod + "/login?next=%2F#top", true},
      {"https://" + prod + ".:443/", false},
      {"https://" + prod + ".evil.test/", false},
      {"https://A.B." + auth + "/callback", true},
      {"https://" + auth + "/", false},
      {"https://evil.test:8443/p?q#f", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_navigation_allowed(parse_navigation_url(row.address)), row.allowed)
        << row.address;
  }
}

// Captures what the code under test writes to fd 2.
class StderrCapture {
 public:
  // Capturing starts at construction and ends at take; each object is taken once, before the next
  // is made.
  StderrCapture() { testing::internal::CaptureStderr(); }
  std::string take() { return testing::internal::GetCapturedStderr(); }
};

TEST(NavigationPolicy, GuardWritesOneLinePerRefusal) {
  for (const PolicyCase& c : policy_cases()) {
    StderrCapture capture;
    bool result = guard_navigation(raw(c));
    std::string written = capture.take();
    EXPECT_EQ(result, c.allowed) << c.what;
    if (c.allowed) {
      EXPECT_EQ(written, "") << c.what;
    } else {
      EXPECT_EQ(written, "[nav-policy] Blocked: " + c.scheme + "://" +
                             (c.host ? *c.host : "<unknown>") + "\n")
          << c.what;
    }
  }
}

// Port, path, query, fragment and file path are all left out of the line.
TEST(NavigationPolicy, RefusalLineCarriesOnlySchemeAndHost) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://evil.test:8443/p?q#f", "[nav-policy] Blocked: https://evil.test\n"},
      {"file:///home/user/secret.txt", "[nav-policy] Blocked: file://<unknown>\n"},
  };
  for (const auto& [address, line] : rows) {
    StderrCapture capture;
    EXPECT_FALSE(guard_navigation(parse_navigation_url(address))) << address;
    EXPECT_EQ(capture.take(), line) << address;
  }
}

}  // namespace
