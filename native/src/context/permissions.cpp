/*
 * Resolves permission references against a map of manifests into a flat list of permissions, and
 * builds command keys and allow/deny identifiers from command names. resolve_permission_reference
 * drives one Resolver, whose resolve and expand_group call each other recursively. Results collect
 * in out, while stack holds the groups still open so a cycle is caught.
 */
#include "context/permissions.hpp"

#include <algorithm>

namespace corlune::context {
namespace {

struct Resolver {
  const ManifestMap& manifests;
  std::string* error;
  std::vector<std::pair<std::string, std::string>> stack;  // groups being expanded
  std::vector<ResolvedPermission> out;

  bool fail(std::string text) {
    if (error) *error = std::move(text);
    return false;
  }

  bool expand_group(const std::string& manifest_key, const PermissionGroup& group) {
    std::pair<std::string, std::string> id{manifest_key, group.identifier};
    if (std::find(stack.begin(), stack.end(), id) != stack.end())
      return fail("permission group \"" + manifest_key + ":" + group.identifier + "\" includes itself");
    // On a failure below, the function returns without popping, but the Resolver is then
    // discarded, so the leftover entries are never read.
    stack.push_back(id);
    // Members resolve with the group's own manifest as context, so a bare member name stays within
    // that manifest.
    for (const auto& member : group.members) {
      if (!resolve(manifest_key, member)) return false;
    }
    stack.pop_back();
    return true;
  }

  bool resolve(std::string_view context, std::string_view reference) {
    std::string_view manifest_key = context;
    std::string_view identifier = reference;
    // The split is at the last colon, so "core:fs:read" names identifier "read" in manifest
    // "core:fs".
    if (std::size_t colon = reference.rfind(':'); colon != std::string_view::npos) {
      manifest_key = reference.substr(0, colon);
      identifier = reference.substr(colon + 1);
    }
    auto m = manifests.find(manifest_key);
    if (m == manifests.end())
      return fail("permission reference \"" + std::string(reference) + "\" names no manifest \"" +
                  std::string(manifest_key) + "\"");
    const PermissionManifest& manifest = m->second;
    // Lookup order is default group, then permissions, then groups, so a permission shadows a
    // group with the same identifier.
    if (identifier == "default") {
      if (!manifest.default_group)
        return fail("permission reference \"" + std::string(reference) +
                    "\": the manifest has no default group");
      return expand_group(m->first, *manifest.default_group);
    }
    if (auto p = manifest.permissions.find(identifier); p != manifest.permissions.end()) {
      // The pointer refers into the caller's manifests map and stays valid only while that entry
      // exists.
      out.push_back({m->first, &p->second});
      return true;
    }
    if (auto g = manifest.groups.find(identifier); g != manifest.groups.end())
      return expand_group(m->first, g->second);
    return fail("permission reference \"" + std::string(reference) +
                "\" names no permission or group of \"" + std::string(manifest_key) + "\"");
  }
};

std::string hyphenated(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

}  // namespace

std::optional<std::vector<ResolvedPermission>> resolve_permission_reference(
    const ManifestMap& manifests, std::string_view context_manifest, std::string_view reference,
    std::string* error) {
  Resolver r{manifests, error, {}, {}};
  if (!r.resolve(context_manifest, reference)) return std::nullopt;
  return std::move(r.out);
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
  // Commands of the program's own manifest keep their bare name. Others become "plugin:" +
  // facility + "|" + command with a leading "core:" dropped, so ("core:event", "listen") gives
  // "plugin:event|listen".
  if (manifest_key == kOwnManifestKey) return std::string(command);
  std::string_view facility = manifest_key;
  if (facility.substr(0, 5) == "core:") facility.remove_prefix(5);
  std::string key = "plugin:";
  key += facility;
  key += '|';
  key += command;
  return key;
}

std::string allow_identifier(std::string_view command) { return hyphenated("allow-", command); }
std::string deny_identifier(std::string_view command) { return hyphenated("deny-", command); }

}  // namespace corlune::context
