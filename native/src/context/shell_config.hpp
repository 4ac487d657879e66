#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/semver.hpp"

namespace corlune::context {

// How pages reach the gate; this program only knows the plain pattern.
enum class ScriptPattern { Plain };

// Either a flag that, when set, forbids every change of the page security
// policy, or the names of the directives that must not be changed.
using PolicyModification = std::variant<bool, std::vector<std::string>>;

struct FileAssetScheme {
  bool enabled = false;
  std::vector<std::string> scope;
  bool operator==(const FileAssetScheme&) const = default;
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  PolicyModification policy_modification = false;
  FileAssetScheme file_asset_scheme;
  ScriptPattern script_pattern = ScriptPattern::Plain;
  std::vector<std::string> capabilities;
  std::optional<std::vector<std::pair<std::string, std::string>>> extra_headers;
  bool operator==(const SecuritySettings&) const = default;
};

// A window the configuration would declare; this program declares none.
struct WindowDescription {
  std::string label;
  bool operator==(const WindowDescription&) const = default;
};

struct TrayIconDescription {
  std::string icon_path;
  bool operator==(const TrayIconDescription&) const = default;
};

struct AppSettings {
  std::vector<WindowDescription> windows;
  SecuritySettings security;
  std::optional<TrayIconDescription> tray_icon;
  std::optional<std::string> folder_override;
  bool expose_global_api = true;
  bool operator==(const AppSettings&) const = default;
};

struct BuildSettings {
  std::string frontend_folder;
  bool operator==(const BuildSettings&) const = default;
};

struct BundleSettings {
  std::vector<std::string> icons;
  bool operator==(const BundleSettings&) const = default;
};

// Facility name -> its settings value.
using PluginSettings = std::unordered_map<std::string, nlohmann::json>;

struct ShellConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  AppSettings app;
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins;
  bool operator==(const ShellConfig&) const = default;
};

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
  bool operator==(const PackageIdentity&) const = default;
};

// The settings value a facility starts with: a copy of its entry, or null.
nlohmann::json plugin_settings_for(const PluginSettings& plugins, std::string_view facility);

// The UpdaterSettings object: {"endpoints":[endpoint],"pubkey":pubkey}.
nlohmann::json make_updater_settings(std::string_view endpoint, std::string_view pubkey);

// The application's data folder: the per-user data folder (the shell passes
// the system's) followed by the identifier.
std::filesystem::path app_data_dir(const ShellConfig& config,
                                   const std::filesystem::path& user_data_dir);

}  // namespace corlune::context
