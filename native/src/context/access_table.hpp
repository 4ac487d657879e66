#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context/label_pattern.hpp"
#include "context/permissions.hpp"
#include "context/url_pattern.hpp"

namespace corlune::context {

struct LocalOrigin {
  bool operator==(const LocalOrigin&) const = default;
};

// Where a rule admits calls from: the shell's own pages, or a remote pattern.
using CallOrigin = std::variant<LocalOrigin, RemoteOriginPattern>;

struct CommandAccessRule {
  CallOrigin origin;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  std::optional<std::uint64_t> scope_id;
  bool operator==(const CommandAccessRule&) const = default;
};

using AccessRuleMap = std::map<std::string, std::vector<CommandAccessRule>, std::less<>>;

struct CommandAccessTable {
  AccessRuleMap allowed;
  AccessRuleMap denied;
  std::map<std::uint64_t, ScopeValue> command_scopes;
  std::map<std::string, ScopeValue, std::less<>> global_scopes;
  bool has_own_manifest = false;
  bool operator==(const CommandAccessTable&) const = default;
};

// The one capability grant in written form.
struct CapabilityGrant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;
  std::vector<std::string> remote_origin_patterns;
  std::vector<std::string> permissions;  // references, in order
};

// Command key -> how many times the grant reaches it (each time is one run
// of rules), plus the same for denied commands.
struct GrantExpansion {
  std::map<std::string, std::uint32_t, std::less<>> allowed_runs;
  std::map<std::string, std::uint32_t, std::less<>> denied_runs;
};

// Resolves the grant's references against the manifests. Gives nothing, with
// `error` naming the reference, when one does not resolve.
std::optional<GrantExpansion> expand_grant(const ManifestMap& manifests, const CapabilityGrant& grant,
                                           std::string* error = nullptr);

// The rules of one run: local first when the grant admits local pages, then
// one per remote pattern in grant order. Every pattern is parsed anew.
// Throws ContextParseError when a pattern text does not parse.
std::vector<CommandAccessRule> build_rule_run(const CapabilityGrant& grant);

}  // namespace corlune::context
