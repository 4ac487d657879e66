/*
 * Small helpers that derive values from a ShellConfig or its parts: a facility's starting
 * settings, the updater settings object and the application's data folder.
 */
#include "context/shell_config.hpp"

namespace corlune::context {

nlohmann::json plugin_settings_for(const PluginSettings& plugins, std::string_view facility) {
  // The facility name is copied into a std::string because this unordered_map has no heterogeneous
  // lookup.
  auto it = plugins.find(std::string(facility));
  return it == plugins.end() ? nlohmann::json(nullptr) : it->second;
}

nlohmann::json make_updater_settings(std::string_view endpoint, std::string_view pubkey) {
  // nlohmann::json keeps object keys sorted: "endpoints" before "pubkey".
  nlohmann::json settings = nlohmann::json::object();
  settings["endpoints"] = nlohmann::json::array({std::string(endpoint)});
  settings["pubkey"] = std::string(pubkey);
  return settings;
}

std::filesystem::path app_data_dir(const ShellConfig& config,
                                   const std::filesystem::path& user_data_dir) {
  return user_data_dir / config.identifier;
}

}  // namespace corlune::context
