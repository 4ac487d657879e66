/*
 * Tests the updater's version helpers: a parsed version prints back as the same text, text that is
 * not semver is rejected with a non-empty error, leading lowercase v's are stripped, and
 * compare_for_update orders versions. The ordering tests expect build metadata to count, so
 * 1.0.0+2 ranks above 1.0.0.
 */
#include <gtest/gtest.h>

#include "shell/facilities/updater/version.hpp"

namespace {
using corlune::shell::updater::compare_for_update;
using corlune::shell::updater::parse_version;
using corlune::shell::updater::strip_v_prefix;

TEST(UpdaterVersion, ParsesAndPrintsSemver) {
  // The last value is the largest 64-bit unsigned number, so it must parse as a major version.
  for (const char* text : {"0.4.28", "1.2.3-rc.1", "1.2.3+7", "1.0.0-alpha.beta.1+build.001",
                           "18446744073709551615.0.0"}) {
    auto v = parse_version(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->to_string(), text);
  }
}

TEST(UpdaterVersion, RejectsWhatIsNoSemver) {
  // This includes one past the 64-bit maximum, leading zeros in numeric parts, empty identifiers,
  // a v prefix and a leading space.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+",
                           "1.2.3-a..b", "1.2.x", "v1.2.3", "1.2.3-a_b", "18446744073709551616.0.0",
                           " 1.2.3"}) {
    std::string error;
    EXPECT_FALSE(parse_version(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(UpdaterVersion, StripsAnyNumberOfLeadingV) {
  EXPECT_EQ(strip_v_prefix("v0.5.0"), "0.5.0");
  EXPECT_EQ(strip_v_prefix("vv0.5.0"), "0.5.0");
  EXPECT_EQ(strip_v_prefix("0.5.0"), "0.5.0");
  // Only lowercase v is stripped.
  EXPECT_EQ(strip_v_prefix("V0.5.0"), "V0.5.0");
}

// Running 0.4.28: which manifest versions are newer.
TEST(UpdaterVersion, NewerThanRunningTable) {
  const auto running = *parse_version("0.4.28");
  const struct {
    const char* offered;
    bool newer;
  } cases[] = {
      {"0.4.28", false}, {"0.4.27", false}, {"0.4.29-beta.1", true}, {"0.4.28-rc.1", false},
      {"0.4.28+2", true}, {"0.5.0", true},  {"1.0.0", true},         {"0.3.99", false},
  };
  for (const auto& c : cases) {
    // A pre-release of the running version ranks lower, so 0.4.28-rc.1 is no update, while
    // 0.4.28+2 is.
    EXPECT_EQ(compare_for_update(*parse_version(c.offered), running) > 0, c.newer) << c.offered;
  }
}

// Ordered lists, lowest first: every earlier one ranks below every later one.
TEST(UpdaterVersion, OrderIncludingBuildMetadata) {
  // Numeric identifiers compare as numbers (beta.2 before beta.11), yet +1 ranks below +01, and
  // alphanumeric metadata ranks above numeric.
  const char* ordered[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+10",
      "1.0.0+a", "1.0.0+a.1", "1.0.0+b", "1.0.1",
  };
  const size_t n = sizeof ordered / sizeof *ordered;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      int c = compare_for_update(*parse_version(ordered[i]), *parse_version(ordered[j]));
      // Every ordered pair and each self-pair is checked, so the result must be exactly -1, 0 or
      // 1.
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(c, expected) << ordered[i] << " vs " << ordered[j];
    }
  }
}

}  // namespace
