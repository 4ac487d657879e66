/*
 * Builds the AppContext from the program's literal tables. The result holds a fixed shell
 * configuration, the embedded asset table and a package identity whose version must parse. It also
 * holds the permission manifests and an access table whose rules are generated for each command
 * key from the one capability grant. The manifests and access table are then folded into the
 * access authority that the gate reads. Any version or pattern text that does not parse throws
 * ContextParseError during the build.
 */
#include "context/app_context.hpp"

#include "context/access_table.hpp"
#include "context/semver.hpp"

namespace corlune::context {
namespace {

std::vector<std::string> strings(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

ShellConfig make_shell_config(const ContextLiterals& l) {
  ShellConfig config;
  config.product_name = std::string(l.product_name);
  config.version = std::string(l.version);
  config.identifier = std::string(l.identifier);
  config.app.security.csp = std::string(l.csp);
  // These security and script settings are fixed here instead of being read from the literals;
  // only the texts come from them.
  config.app.security.policy_modification = false;
  config.app.security.script_pattern = ScriptPattern::Plain;
  config.app.expose_global_api = true;
  config.build.frontend_folder = std::string(l.frontend_folder);
  config.bundle.icons = strings(l.bundle_icons);
  // The updater is the only plugin entry this configuration registers.
  config.plugins.emplace("updater", make_updater_settings(l.updater_endpoint, l.updater_pubkey));
  return config;
}

PermissionGroup make_group(const GroupLiteral& g) {
  return PermissionGroup{std::string(g.identifier), std::string(g.description), strings(g.members)};
}

ManifestMap make_manifests(std::span<const ManifestLiteral> literals) {
  ManifestMap manifests;
  for (const ManifestLiteral& m : literals) {
    PermissionManifest manifest;
    if (m.default_group) manifest.default_group = make_group(*m.default_group);
    for (const PermissionLiteral& p : m.permissions) {
      PermissionDef def;
      def.identifier = std::string(p.identifier);
      def.allow = strings(p.allow);
      def.deny = strings(p.deny);
      // emplace keeps the first definition when two share an identifier, and a later duplicate is
      // dropped without notice.
      manifest.permissions.emplace(def.identifier, std::move(def));
    }
    for (const GroupLiteral& g : m.groups) manifest.groups.emplace(std::string(g.identifier), make_group(g));
    manifests.emplace(std::string(m.key), std::move(manifest));
  }
  return manifests;
}

AccessRuleMap make_rules(std::span<const AccessKeyLiteral> keys, const CapabilityGrant& grant) {
  AccessRuleMap map;
  for (const AccessKeyLiteral& k : keys) {
    std::vector<CommandAccessRule> rules;
    // Each key gets k.runs copies of one run: with runs 2, local pages admitted and one remote
    // pattern, the key holds 4 rules, local then remote, twice over.
    rules.reserve(k.runs * ((grant.local ? 1 : 0) + grant.remote_origin_patterns.size()));
    for (std::uint32_t run = 0; run < k.runs; ++run) {
      for (auto& rule : build_rule_run(grant)) rules.push_back(std::move(rule));
    }
    map.emplace(std::string(k.key), std::move(rules));
  }
  return map;
}

}  // namespace

AppContext build_app_context(EmbeddedAssetTable table) {
  return build_app_context_from(program_literals(), table);
}

AppContext build_app_context_from(const ContextLiterals& l, EmbeddedAssetTable table) {
  // 1. configuration
  ShellConfig config = make_shell_config(l);

  // 2. asset table
  std::unique_ptr<AssetSource> assets = std::make_unique<EmbeddedAssetSource>(table);

  // 3. package identity
  std::string version_error;
  auto version = parse_semantic_version(l.version, &version_error);
  // The thrown message carries both the quoted version text and the parser's error text.
  if (!version)
    throw ContextParseError("version \"" + std::string(l.version) + "\" does not parse: " + version_error);
  PackageIdentity identity{std::string(l.product_name), std::move(*version), l.authors, l.description,
                           l.package_name};

  // 4. permission manifests, the program's own first
  ManifestMap manifests = make_manifests(l.manifests);

  // 5. command access table; every pattern is parsed afresh for every rule
  CapabilityGrant grant;
  grant.windows = strings(l.grant.windows);
  grant.webviews = strings(l.grant.webviews);
  grant.local = l.grant.local;
  grant.remote_origin_patterns = strings(l.grant.remote_origin_patterns);
  CommandAccessTable access_table;
  access_table.allowed = make_rules(l.allowed_keys, grant);
  // Denied keys get the same grant-derived rules as allowed keys; the gate consults only the
  // origins of denied rules.
  access_table.denied = make_rules(l.denied_keys, grant);
  // Taken straight from the literals; the gate uses it to decide whether plain commands from local
  // pages are checked.
  access_table.has_own_manifest = l.has_own_manifest;

  // 6. access gate
  AccessAuthority authority = build_access_authority(std::move(manifests), std::move(access_table));

  // 7. assembly, in record order
  AppContext context{
      std::move(config),
      std::move(assets),
      IconRgba{l.fallback_icon.rgba, l.fallback_icon.width, l.fallback_icon.height},
      std::nullopt,
      std::move(identity),
      std::move(authority),
      ScriptPattern::Plain,
      std::vector<std::string_view>(l.global_api_scripts.begin(), l.global_api_scripts.end()),
  };
  return context;
}

bool AppContext::operator==(const AppContext& o) const {
  auto tables_equal = [](const AssetSource* a, const AssetSource* b) {
    if (!a || !b) return a == b;
    // Two embedded sources compare by the contents of their tables; any other pair, or a pair with
    // a null, compares by pointer identity.
    auto* ea = dynamic_cast<const EmbeddedAssetSource*>(a);
    auto* eb = dynamic_cast<const EmbeddedAssetSource*>(b);
    if (!ea || !eb) return a == b;
    return ea->table() == eb->table();
  };
  return shell_config == o.shell_config && tables_equal(asset_table.get(), o.asset_table.get()) &&
         fallback_window_icon == o.fallback_window_icon && application_icon == o.application_icon &&
         package_identity == o.package_identity && access_authority == o.access_authority &&
         script_pattern == o.script_pattern && global_api_scripts == o.global_api_scripts;
}

}  // namespace corlune::context
