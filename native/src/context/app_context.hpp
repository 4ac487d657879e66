#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "context/access_gate.hpp"
#include "context/embedded_assets.hpp"
#include "context/errors.hpp"
#include "context/literals.hpp"
#include "context/shell_config.hpp"

namespace corlune::context {

// RGBA pixels referenced in place in the program's constant data.
struct IconRgba {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const IconRgba& o) const {
    return width == o.width && height == o.height &&
           std::equal(rgba.begin(), rgba.end(), o.rgba.begin(), o.rgba.end());
  }
};

struct AppContext {
  ShellConfig shell_config;
  std::unique_ptr<AssetSource> asset_table;
  std::optional<IconRgba> fallback_window_icon;
  std::optional<std::vector<std::uint8_t>> application_icon;
  PackageIdentity package_identity;
  AccessAuthority access_authority;
  ScriptPattern script_pattern = ScriptPattern::Plain;
  std::optional<std::vector<std::string_view>> global_api_scripts;

  // Compares every part by content (the asset table by its data).
  bool operator==(const AppContext& other) const;
};

// Builds the context from the program's compiled-in literals. Throws
// ContextParseError when a compiled-in text does not parse.
AppContext build_app_context(EmbeddedAssetTable table);

// The same from given literals.
AppContext build_app_context_from(const ContextLiterals& literals, EmbeddedAssetTable table);

}  // namespace corlune::context
