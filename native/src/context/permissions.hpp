#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corlune::context {

using ScopeValue = nlohmann::json;

struct PermissionDef {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<std::vector<ScopeValue>> allow_scopes;
  std::optional<std::vector<ScopeValue>> deny_scopes;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
  bool operator==(const PermissionDef&) const = default;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // permission references
  bool operator==(const PermissionGroup&) const = default;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionDef, std::less<>> permissions;
  std::map<std::string, PermissionGroup, std::less<>> groups;
  std::optional<ScopeValue> global_scope_schema;
  bool operator==(const PermissionManifest&) const = default;
};

// Manifest key -> manifest, in byte order.
using ManifestMap = std::map<std::string, PermissionManifest, std::less<>>;

// The key of the program's own manifest: reserved (no facility can be named
// so) and sorting before every facility key.
inline constexpr std::string_view kOwnManifestKey = "__app__";

// One permission reached by resolving a reference, with the manifest it
// belongs to.
struct ResolvedPermission {
  std::string manifest_key;
  const PermissionDef* permission = nullptr;
};

// Resolves one permission reference. A reference without a colon names an
// entry of `context_manifest`; otherwise the identifier follows the last
// colon. "default" names the default group; groups expand depth-first in
// member order and duplicates are kept. Gives nothing, with `error` naming
// the reference, when a manifest, permission or group is unknown or groups
// form a cycle.
std::optional<std::vector<ResolvedPermission>> resolve_permission_reference(
    const ManifestMap& manifests, std::string_view context_manifest, std::string_view reference,
    std::string* error = nullptr);

// The command key of `command` in the manifest `manifest_key`.
std::string command_key(std::string_view manifest_key, std::string_view command);

// "allow-" / "deny-" + the command with '_' turned into '-'.
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

}  // namespace corlune::context
