/*
 * Tests how permission references resolve, and how a capability grant expands into counted allow
 * and deny runs, using three hand-made manifests. It also checks the access tables built once from
 * the embedded assets: manifest and permission counts, the allowed command keys against a fixture
 * file, and the origin rules attached to every allowed key.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "context/access_table.hpp"
#include "context/app_context.hpp"
#include "context/permissions.hpp"
#include "corlune/build_settings.hpp"

namespace ctx = corlune::context;

namespace {

// Builds a permission with only an allow list.
ctx::PermissionDef allow(const std::string& id, std::vector<std::string> commands) {
  ctx::PermissionDef p;
  p.identifier = id;
  p.allow = std::move(commands);
  return p;
}

// Three tiny manifests: a colon in a manifest key, a bare reference inside a
// group, a duplicate member and a deny permission.
ctx::ManifestMap fixture_manifests() {
  // The own manifest is stored under kOwnManifestKey, so bare references made from that context
  // resolve in it.
  ctx::ManifestMap m;
  ctx::PermissionManifest own;
  own.permissions.emplace("allow-a", allow("allow-a", {"a"}));
  // One bare member and one fully qualified reference, so a group exercises both resolution paths.
  own.groups.emplace("both", ctx::PermissionGroup{"both", "", {"allow-a", "core:x:allow-y"}});
  m.emplace(std::string(ctx::kOwnManifestKey), own);

  ctx::PermissionManifest x;
  x.permissions.emplace("allow-y", allow("allow-y", {"y"}));
  x.permissions.emplace("allow-z", allow("allow-z", {"z"}));
  ctx::PermissionDef deny_z;
  deny_z.identifier = "deny-z";
  deny_z.deny = {"z"};
  x.permissions.emplace("deny-z", deny_z);
  // allow-y is listed twice; expansion keeps both copies.
  x.default_group = ctx::PermissionGroup{"default", "", {"allow-y", "allow-z", "allow-y"}};
  // A group naming itself forms a cycle that resolution must refuse.
  x.groups.emplace("loop", ctx::PermissionGroup{"loop", "", {"loop"}});
  m.emplace("core:x", x);

  ctx::PermissionManifest core;
  // The core default pulls in core:x's default group and its deny.
  core.default_group = ctx::PermissionGroup{"default", "", {"core:x:default", "core:x:deny-z"}};
  m.emplace("core", core);
  return m;
}

// Flattens permissions in resolution order to "+key" for each allow and "-key" for each deny. As
// the cases show, manifest "core:x" with command "y" becomes "plugin:x|y", while the own
// manifest's "a" stays "a".
std::vector<std::string> commands_of(const std::vector<ctx::ResolvedPermission>& resolved) {
  std::vector<std::string> out;
  for (const auto& r : resolved) {
    for (const auto& c : r.permission->allow) out.push_back("+" + ctx::command_key(r.manifest_key, c));
    for (const auto& c : r.permission->deny) out.push_back("-" + ctx::command_key(r.manifest_key, c));
  }
  return out;
}

}  // namespace

TEST(PermissionReference, ResolvesByTheReferenceRules) {
  const auto m = fixture_manifests();
  struct Case {
    const char* context;
    const char* reference;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      // A bare reference names an entry of the referring manifest.
      {"__app__", "allow-a", {"+a"}},
      // Group members without a colon resolve in the group's own manifest.
      {"__app__", "both", {"+a", "+plugin:x|y"}},
      // Split at the last colon: manifest "core:x", identifier "allow-y".
      {"__app__", "core:x:allow-y", {"+plugin:x|y"}},
      // "default" names the default group; duplicates are kept, depth first.
      {"__app__", "core:x:default", {"+plugin:x|y", "+plugin:x|z", "+plugin:x|y"}},
      {"__app__", "core:default", {"+plugin:x|y", "+plugin:x|z", "+plugin:x|y", "-plugin:x|z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    std::string error;
    auto r = ctx::resolve_permission_reference(m, c.context, c.reference, &error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(commands_of(*r), c.commands);
  }
}

TEST(PermissionReference, UnknownReferencesAndCyclesFail) {
  const auto m = fixture_manifests();
  // The failing references cover an unknown id, an unknown manifest, an unknown member, bare
  // "default" (the own manifest has no default group), a cycle, empty text and a colon at either
  // end. Each error must quote the offending text.
  for (const char* reference : {"allow-b", "core:y:allow-y", "core:x:allow-q", "default", "core:x:loop",
                                "", "core:x:", ":allow-a"}) {
    SCOPED_TRACE(reference);
    std::string error;
    EXPECT_FALSE(ctx::resolve_permission_reference(m, ctx::kOwnManifestKey, reference, &error));
    EXPECT_NE(error.find('"'), std::string::npos);
  }
}

TEST(PermissionReference, GrantExpansionCountsEveryRun) {
  ctx::CapabilityGrant grant{{"main"}, {}, true, {}, {"core:default", "core:x:allow-y", "both"}};
  std::string error;
  auto e = ctx::expand_grant(fixture_manifests(), grant, &error);
  ASSERT_TRUE(e) << error;
  // Tally for plugin:x|y: core:default gives it twice through core:x:default, core:x:allow-y once
  // and both once, 4 in all; a and plugin:x|z come once each.
  EXPECT_EQ(e->allowed_runs, (std::map<std::string, std::uint32_t, std::less<>>{
                                 {"a", 1}, {"plugin:x|y", 4}, {"plugin:x|z", 1}}));
  EXPECT_EQ(e->denied_runs, (std::map<std::string, std::uint32_t, std::less<>>{{"plugin:x|z", 1}}));
  // One unresolvable reference fails the whole expansion, and the error names it.
  grant.permissions.push_back("core:nope:default");
  EXPECT_FALSE(ctx::expand_grant(fixture_manifests(), grant, &error));
  EXPECT_NE(error.find("core:nope:default"), std::string::npos);
}

class ProgramTables : public ::testing::Test {
 protected:
  // Built once per suite and freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    context_ = new ctx::AppContext(ctx::build_app_context(ctx::make_embedded_asset_table()));
  }
  static void TearDownTestSuite() { delete context_; }
  static const ctx::AccessAuthority& authority() { return context_->access_authority; }
  static ctx::AppContext* context_;
};
ctx::AppContext* ProgramTables::context_ = nullptr;

TEST_F(ProgramTables, SixteenManifestsWithTheirCounts) {
  const auto& m = authority().manifests;
  std::vector<std::string> keys;
  std::size_t permissions = 0;
  std::size_t groups = 0;
  for (const auto& [k, manifest] : m) {
    keys.push_back(k);
    permissions += manifest.permissions.size();
    // A default group counts as a group alongside the named ones.
    groups += manifest.groups.size() + (manifest.default_group ? 1 : 0);
    EXPECT_FALSE(manifest.global_scope_schema);
    for (const auto& [id, p] : manifest.permissions) {
      EXPECT_EQ(id, p.identifier);
      // Embedded manifests set none of the optional fields.
      EXPECT_FALSE(p.description || p.allow_scopes || p.deny_scopes || p.platforms || p.version) << id;
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"__app__", "core", "core:app", "core:event", "core:image", "core:menu",
                                            "core:path", "core:resources", "core:tray", "core:webview",
                                            "core:window", "notification", "process", "shell", "store",
                                            "updater"}));
  EXPECT_EQ(permissions, 416u);
  EXPECT_EQ(groups, 16u);

  const auto& own = m.at("__app__");
  EXPECT_FALSE(own.default_group);
  ASSERT_EQ(own.groups.size(), 1u);
  EXPECT_EQ(own.groups.at("app-commands-default"),
            (ctx::PermissionGroup{"app-commands-default", "",
                                  {"allow-check-for-update", "allow-install-update-and-restart"}}));
  for (const auto& [id, p] : own.permissions) {
    EXPECT_TRUE(p.deny.empty());
    for (const auto& c : p.allow) EXPECT_NE(c, "capture_window");
  }

  const auto& menu = m.at("core:menu");
  EXPECT_EQ(menu.permissions.at("allow-set-as-windows-menu-for-nsapp").allow,
            std::vector<std::string>{"set_as_windows_menu_for_nsapp"});
  EXPECT_EQ(menu.permissions.at("deny-set-as-windows-menu-for-nsapp").deny,
            std::vector<std::string>{"set_as_windows_menu_for_nsapp"});
  const auto& webview = m.at("core:webview");
  EXPECT_EQ(webview.default_group->members.size(), 4u);
  EXPECT_TRUE(webview.permissions.count("allow-print"));
  for (const auto& member : webview.default_group->members) EXPECT_NE(member, "allow-print");
  EXPECT_EQ(m.at("core").default_group->members.size(), 9u);
}

TEST_F(ProgramTables, AllowedKeysEqualTheGrantedList) {
  std::ifstream in(CORLUNE_TEST_FIXTURE_DIR "/allowed-keys.txt");
  ASSERT_TRUE(in);
  std::vector<std::string> expected;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) expected.push_back(line);
  }
  // The fixture lists 133 keys; the allowed map is compared in its iteration order, so the file
  // must follow that order.
  ASSERT_EQ(expected.size(), 133u);
  std::vector<std::string> actual;
  for (const auto& [k, _] : authority().allowed) actual.push_back(k);
  EXPECT_EQ(actual, expected);
  EXPECT_TRUE(authority().denied.empty());
  EXPECT_TRUE(authority().command_scopes.empty());
  EXPECT_TRUE(authority().global_scopes.empty());
  EXPECT_TRUE(authority().has_own_manifest);
  for (const char* absent : {"capture_window", "plugin:shell|execute", "plugin:window|close",
                             "plugin:window|set_title", "plugin:webview|create_webview", "plugin:app|exit"})
    EXPECT_FALSE(authority().allowed.count(absent)) << absent;
  std::size_t tray = 0;
  // rfind with position 0 is a prefix test.
  for (const auto& [k, _] : authority().allowed) tray += k.rfind("plugin:tray|", 0) == 0;
  EXPECT_EQ(tray, 12u);
}

TEST_F(ProgramTables, EveryKeyHasTheCommonRunOfRules) {
  // The common run: local, production and legacy, plus three development patterns when the build
  // enables them.
  std::vector<std::string> run = {"local", "https://" + std::string(corlune::settings::kProductionHost) + "/*",
                                  "https://" + std::string(corlune::settings::kLegacyHost) + "/*"};
  if (corlune::settings::kDevOrigins) {
    for (const char* dev : {"http://localhost:3000/*", "http://localhost:3001/*", "http://localhost:3002/*"})
      run.push_back(dev);
  }
  std::size_t rules = 0;
  for (const auto& [key, list] : authority().allowed) {
    SCOPED_TRACE(key);
    std::vector<std::string> origins;
    for (const auto& rule : list) {
      origins.push_back(std::holds_alternative<ctx::LocalOrigin>(rule.origin)
                            ? "local"
                            : std::get<ctx::RemoteOriginPattern>(rule.origin).source_text);
      ASSERT_EQ(rule.window_patterns.size(), 1u);
      EXPECT_EQ(rule.window_patterns[0].source_text(), "main");
      EXPECT_TRUE(rule.webview_patterns.empty());
      EXPECT_FALSE(rule.scope_id);
    }
    std::vector<std::string> expected = run;
    // event listen carries the run twice.
    if (key == "plugin:event|listen") expected.insert(expected.end(), run.begin(), run.end());
    EXPECT_EQ(origins, expected);
    rules += list.size();
  }
  if (corlune::settings::kDevOrigins) {
    // With development origins each run has 6 rules: 133 keys times 6 is 798, plus 6 more for
    // event listen, gives 804.
    EXPECT_EQ(rules, 804u);
  }
}
