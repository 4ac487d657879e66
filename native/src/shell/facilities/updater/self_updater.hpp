#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/facilities/updater/error.hpp"
#include "shell/facilities/updater/http.hpp"
#include "shell/facilities/updater/manifest.hpp"
#include "shell/facilities/updater/package.hpp"

namespace corlune::shell::updater {

// What the facility is given when the shell starts it and keeps for the life
// of the process.
struct SelfUpdaterFacility {
  nlohmann::json settings;      // the UpdaterSettings object (or null)
  std::string current_version;  // PackageIdentity's version, SemVer text
  std::filesystem::path exe;    // the running executable, read at start
  int exe_error = 0;            // errno when it could not be read
  Platform platform = build_platform();
  // True once the program has been asked to restart: no install swaps then.
  std::function<bool()> restart_requested;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

// Reads the UpdaterSettings object; an empty endpoint list or one without
// https fails with the facility's texts.
Result<UpdaterSettings> read_updater_settings(const nlohmann::json& value);

// A package downloaded and verified, waiting in its staging folder.
struct DownloadedRelease {
  Staging staging;
  std::filesystem::path package;
  InstallTarget target;
};

// The newer release a check found, and what its install needs.
class AvailableUpdate {
 public:
  std::string version;          // SemVer text, no leading "v"
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;

  // Downloads beside the install folder (on_chunk per piece, then
  // on_finished), verifies the signature, installs. A key or signature that
  // cannot be decoded fails before the package is requested. On failure
  // nothing is installed and what was downloaded or unpacked is deleted. The caller
  // restarts the program after a success: no later install swaps this
  // folder again.
  Status fetch_and_install_release(const ChunkCallback& on_chunk,
                                   const std::function<void()>& on_finished) const;

  // The two halves of fetch_and_install_release; install_release leaves
  // the restart to the page.
  Result<DownloadedRelease> download_release(const ChunkCallback& on_chunk,
                                             const std::function<void()>& on_finished) const;
  Status install_release(const DownloadedRelease& downloaded) const;

 private:
  friend class SelfUpdater;
  Status install(const DownloadedRelease& downloaded, bool restart_follows) const;
  std::string pubkey_;
  InstallTarget target_;
  RequestOptions options_;
  std::function<bool()> restart_requested_;
};

class SelfUpdater {
 public:
  // Nothing when the endpoint offers nothing newer.
  Result<std::optional<AvailableUpdate>> check_for_release(const RequestOptions& options = {}) const;

 private:
  friend Result<SelfUpdater> get_self_updater(const SelfUpdaterFacility& facility);
  UpdaterSettings settings_;
  std::string current_version_;
  Platform platform_;
  InstallTarget target_;
  std::function<bool()> restart_requested_;
};

// Fails, before any request, when the settings are unusable, the running
// executable is unknown or its folder is not an install folder (no marker).
Result<SelfUpdater> get_self_updater(const SelfUpdaterFacility& facility);

}  // namespace corlune::shell::updater
