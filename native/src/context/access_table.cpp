/*
 * Turns the single capability grant into material for the access table. expand_grant counts, for
 * each command key, how many resolved permissions allow or deny it. build_rule_run makes the rules
 * that one unit of such a count stands for.
 */
#include "context/access_table.hpp"

#include "context/errors.hpp"

namespace corlune::context {

std::optional<GrantExpansion> expand_grant(const ManifestMap& manifests, const CapabilityGrant& grant,
                                           std::string* error) {
  GrantExpansion expansion;
  for (const auto& reference : grant.permissions) {
    auto resolved = resolve_permission_reference(manifests, kOwnManifestKey, reference, error);
    if (!resolved) return std::nullopt;
    for (const auto& r : *resolved) {
      // These are counts, not sets: two references that both allow the same command give that key
      // a count of 2, and so two runs of rules.
      for (const auto& command : r.permission->allow) ++expansion.allowed_runs[command_key(r.manifest_key, command)];
      for (const auto& command : r.permission->deny) ++expansion.denied_runs[command_key(r.manifest_key, command)];
    }
  }
  return expansion;
}

std::vector<CommandAccessRule> build_rule_run(const CapabilityGrant& grant) {
  std::vector<CommandAccessRule> run;
  run.reserve((grant.local ? 1 : 0) + grant.remote_origin_patterns.size());
  auto labels = [](const std::vector<std::string>& texts) {
    std::vector<LabelPattern> patterns;
    patterns.reserve(texts.size());
    for (const auto& t : texts) {
      std::string error;
      auto p = parse_label_pattern(t, &error);
      if (!p) throw ContextParseError(error);
      patterns.push_back(std::move(*p));
    }
    return patterns;
  };
  auto make_rule = [&](CallOrigin origin) {
    // labels runs once for every rule, so each rule owns freshly parsed window and webview
    // patterns; every rule starts with no scope id.
    CommandAccessRule rule{std::move(origin), labels(grant.windows), labels(grant.webviews), std::nullopt};
    run.push_back(std::move(rule));
  };
  if (grant.local) make_rule(LocalOrigin{});
  for (const auto& text : grant.remote_origin_patterns) {
    std::string error;
    auto p = parse_remote_origin_pattern(text, &error);
    if (!p) throw ContextParseError(error);
    make_rule(std::move(*p));
  }
  return run;
}

}  // namespace corlune::context
