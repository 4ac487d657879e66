/*
 * Tests the semantic version parser's acceptance, rejection and precedence, then checks the shell
 * configuration, package identity, page policy and plugin settings from a context built once from
 * the embedded assets. Each parsed version must print back to its exact input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "context/app_context.hpp"
#include "context/page_policy.hpp"
#include "context/semver.hpp"
#include "corlune/build_settings.hpp"

namespace ctx = corlune::context;

TEST(SemanticVersion, ParsesValidTexts) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  // Leading zeros are accepted in alphanumeric identifiers ("01a") and in build metadata ("007").
  const Case cases[] = {
      {"0.4.28", 0, 4, 28, {}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
      {"1.0.0-x-y.01a+build.007", 1, 0, 0, {"x-y", "01a"}, {"build", "007"}},
      {"10.20.30+meta", 10, 20, 30, {}, {"meta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ctx::parse_semantic_version(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre_release, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemanticVersion, RejectsInvalidTexts) {
  // Rejections include leading zeros in numeric parts, missing or extra components, empty
  // identifiers, a prefix, a trailing space, an underscore, and a major number beyond the 64-bit
  // range.
  for (const char* text : {"01.2.3", "1.2", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3.4", "", "v1.2.3",
                           "1.2.3-a..b", "1.2.3 ", "1..3", "1.2.x", "1.2.3-a_b", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(ctx::parse_semantic_version(text, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each is lower than the next, as SemVer's own example chain.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",      "1.0.0",
                         "1.0.1",       "1.1.0",         "2.0.0",            "10.0.0"};
  // Each adjacent pair is compared in both directions.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    SCOPED_TRACE(std::string(chain[i]) + " < " + chain[i + 1]);
    auto a = *ctx::parse_semantic_version(chain[i]);
    auto b = *ctx::parse_semantic_version(chain[i + 1]);
    EXPECT_LT(ctx::compare(a, b), 0);
    EXPECT_GT(ctx::compare(b, a), 0);
  }
  // Build metadata does not affect precedence.
  EXPECT_EQ(ctx::compare(*ctx::parse_semantic_version("1.2.3+a"), *ctx::parse_semantic_version("1.2.3+b")), 0);
}

class ProgramConfig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    context_ = new ctx::AppContext(ctx::build_app_context(ctx::make_embedded_asset_table()));
  }
  static void TearDownTestSuite() { delete context_; }
  static ctx::AppContext* context_;
};
ctx::AppContext* ProgramConfig::context_ = nullptr;

TEST_F(ProgramConfig, IdentityAndSettings) {
  const auto& c = context_->shell_config;
  EXPECT_EQ(c.product_name, "Corlune");
  EXPECT_EQ(c.version, "0.4.28");
  EXPECT_EQ(c.version, std::string(corlune::settings::kShellVersion));
  EXPECT_EQ(c.identifier, "com.tarnwick.desktop");
  EXPECT_TRUE(c.app.windows.empty());
  EXPECT_TRUE(c.app.expose_global_api);
  EXPECT_FALSE(c.app.tray_icon);
  EXPECT_FALSE(c.app.folder_override);
  EXPECT_EQ(c.build.frontend_folder, "../src");
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png", "icons/icon.icns",
                                                        "icons/icon.ico"}));
  const auto& s = c.app.security;
  EXPECT_FALSE(s.dev_csp);
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_EQ(s.policy_modification, ctx::PolicyModification(false));
  EXPECT_FALSE(s.file_asset_scheme.enabled);
  EXPECT_TRUE(s.file_asset_scheme.scope.empty());
  EXPECT_TRUE(s.capabilities.empty());
  EXPECT_FALSE(s.extra_headers);

  const auto& id = context_->package_identity;
  EXPECT_EQ(id.name, "Corlune");
  EXPECT_EQ(id.authors, "");
  EXPECT_EQ(id.package_name, "vessa-desktop-app");
  EXPECT_FALSE(id.description.empty());
  EXPECT_EQ(id.description.find('\n'), std::string_view::npos);
  // The data directory is the base path joined with the identifier.
  EXPECT_EQ(ctx::app_data_dir(c, "/home/u/.local/share").filename(), "com.tarnwick.desktop");
}

TEST_F(ProgramConfig, PagePolicyHasTheSixDirectivesInOrder) {
  const std::string& csp = *context_->shell_config.app.security.csp;
  const std::string scheme(corlune::settings::kAppScheme);
  const std::string expected =
      "default-src 'self' " + scheme + ": asset:; connect-src * http: https:; style-src 'self' "
      "'unsafe-inline' https://" + std::string(corlune::settings::kFontCssHost) +
      "; font-src 'self' https://" + std::string(corlune::settings::kFontFileHost) +
      "; img-src 'self' data: blob: https:; script-src 'self' 'unsafe-inline'";
  EXPECT_EQ(csp, expected);
  // Parsing keeps directive order, and the set check below rules out duplicate names.
  auto policy = ctx::PagePolicy::parse(csp);
  std::vector<std::string> names;
  for (const auto& [n, _] : policy.directives) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "connect-src", "style-src", "font-src",
                                             "img-src", "script-src"}));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 6u);
  EXPECT_EQ(*policy.find("script-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
}

TEST_F(ProgramConfig, PluginSettingsHoldOnlyTheUpdater) {
  const auto& plugins = context_->shell_config.plugins;
  ASSERT_EQ(plugins.size(), 1u);
  // Plugins without an entry, including an empty name, give a null value.
  for (const char* name : {"shell", "store", "process", "notification", "tray", ""})
    EXPECT_TRUE(ctx::plugin_settings_for(plugins, name).is_null()) << name;
  const std::string endpoint = "https://" + std::string(corlune::settings::kProductionHost) +
                               "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}";
  // The compact dump keeps key order, endpoints before pubkey.
  EXPECT_EQ(ctx::plugin_settings_for(plugins, "updater").dump(),
            "{\"endpoints\":[\"" + endpoint + "\"],\"pubkey\":\"" +
                std::string(corlune::settings::kUpdaterPubkey) + "\"}");
  EXPECT_EQ(std::string(corlune::settings::kUpdaterPubkey).size(), 152u);
}
