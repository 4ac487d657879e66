#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace corlune::context {

// Compiled-in texts from which build_app_context makes the context. The
// build generates the program's own set from native/app-config.json,
// native/capabilities/default.json and native/permissions/.

struct PermissionLiteral {
  std::string_view identifier;
  std::span<const std::string_view> allow;
  std::span<const std::string_view> deny;
};

struct GroupLiteral {
  std::string_view identifier;
  std::string_view description;
  std::span<const std::string_view> members;
};

struct ManifestLiteral {
  std::string_view key;
  const GroupLiteral* default_group;  // nullptr when none
  std::span<const PermissionLiteral> permissions;
  std::span<const GroupLiteral> groups;
};

// A command key and how many runs of the grant's rules it gets.
struct AccessKeyLiteral {
  std::string_view key;
  std::uint32_t runs;
};

struct GrantLiteral {
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
  bool local;
  std::span<const std::string_view> remote_origin_patterns;
};

struct IconLiteral {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width;
  std::uint32_t height;
};

struct ContextLiterals {
  // configuration
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view csp;
  std::string_view frontend_folder;
  std::span<const std::string_view> bundle_icons;
  std::string_view updater_endpoint;
  std::string_view updater_pubkey;
  // identity
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
  // permissions, own manifest first
  std::span<const ManifestLiteral> manifests;
  GrantLiteral grant;
  std::span<const AccessKeyLiteral> allowed_keys;  // ascending byte order
  std::span<const AccessKeyLiteral> denied_keys;
  bool has_own_manifest;
  // shell data carried by the context
  IconLiteral fallback_icon;
  std::span<const std::string_view> global_api_scripts;
};

// The program's literals (generated at build time).
const ContextLiterals& program_literals();

}  // namespace corlune::context

namespace corlune::context {
// The part of the program's literals that the build generates from the data
// files (everything but the global script texts).
const ContextLiterals& generated_literals();
}  // namespace corlune::context
