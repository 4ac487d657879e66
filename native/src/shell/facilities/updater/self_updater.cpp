#include "shell/facilities/updater/self_updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "shell/facilities/updater/minisign.hpp"

namespace corlune::shell::updater {
namespace fs = std::filesystem;

Result<UpdaterSettings> read_updater_settings(const nlohmann::json& value) {
  UpdaterSettings s;
  if (value.is_object()) {
    if (auto it = value.find("endpoints"); it != value.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_string()) return UpdaterError("invalid type: expected a string endpoint");
        s.endpoints.push_back(e.get<std::string>());
      }
    }
    if (auto it = value.find("pubkey"); it != value.end() && it->is_string()) {
      s.pubkey = it->get<std::string>();
    }
  }
  if (s.endpoints.empty()) return UpdaterError("Updater does not have any endpoints set.");
  for (const auto& e : s.endpoints) {
    if (!has_https_scheme(e)) {
      return UpdaterError(
          "The configured updater endpoint must use a secure protocol like `https`.");
    }
  }
  return s;
}

Result<SelfUpdater> get_self_updater(const SelfUpdaterFacility& facility) {
  auto settings = read_updater_settings(facility.settings);
  if (!settings) return settings.error();
  if (facility.exe.empty()) {
    return UpdaterError(os_error_text(facility.exe_error ? facility.exe_error : ENOENT));
  }
  // A program run from a folder that is no install folder (a build folder,
  // /usr/bin) has nothing an update could replace, so it does not check
  // either.
  auto target = find_install_target(facility.exe);
  if (!target) return target.error();
  SelfUpdater u;
  u.settings_ = std::move(settings.value());
  u.current_version_ = facility.current_version;
  u.platform_ = facility.platform;
  u.target_ = std::move(target.value());
  u.restart_requested_ = facility.restart_requested;
  return u;
}

Result<std::optional<AvailableUpdate>> SelfUpdater::check_for_release(
    const RequestOptions& options) const {
  std::optional<UpdaterError> last_error;
  std::optional<ReleaseManifest> manifest;
  for (const auto& tpl : settings_.endpoints) {
    const std::string url = fill_template(tpl, current_version_, platform_);
    if (auto err = check_absolute_url(url)) return UpdaterError(*err);
    auto answer = http_get(url, "application/json", options);
    if (!answer) {
      last_error = answer.error();
      continue;
    }
    const long status = answer.value().status;
    if (status == 204) return std::optional<AvailableUpdate>();
    if (status < 200 || status > 299) continue;
    auto reading = read_release_manifest(answer.value().body);
    if (!reading.is_json) {
      return UpdaterError("error decoding response body: " + reading.json_error + " for url (" +
                          echo_input(url) + ")");
    }
    if (!reading.manifest) {
      last_error = reading.error;
      continue;
    }
    manifest = std::move(reading.manifest);
    break;
  }
  if (!manifest) {
    if (last_error) return *last_error;
    return UpdaterError("Could not fetch a valid release JSON from the remote");
  }
  // The package is chosen before the version decides, so a manifest without
  // this platform fails even when it offers nothing newer.
  auto package = choose_package(*manifest, platform_);
  if (!package) return package.error();
  auto running = parse_version(current_version_);
  if (running && compare_for_update(manifest->version, *running) <= 0) {
    return std::optional<AvailableUpdate>();
  }
  AvailableUpdate u;
  u.version = manifest->version.to_string();
  u.current_version = current_version_;
  u.notes = manifest->notes;
  u.pub_date = manifest->pub_date;
  u.download_url = package.value().url;
  u.signature = package.value().signature;
  u.pubkey_ = settings_.pubkey;
  u.target_ = target_;
  u.options_ = options;
  u.restart_requested_ = restart_requested_;
  return std::optional<AvailableUpdate>(std::move(u));
}

Result<DownloadedRelease> AvailableUpdate::download_release(
    const ChunkCallback& on_chunk, const std::function<void()>& on_finished) const {
  // The download goes to a file beside the install folder, never into
  // memory; the staging folder and all in it go with the result.
  auto staging = Staging::create(target_);
  if (!staging) return staging.error();
  const fs::path package = staging.value().path() / "package.tar.gz";
  int fd = ::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return UpdaterError(os_error_text(errno));
  // The key and the signature are read first: texts that do not decode (not
  // Base64, not minisign data, another key) fail here with the verifier's
  // text, before the package is asked for. A prehashed signature is then
  // tested on the bytes as they are written, so the test ends with the
  // download; a legacy one covers the bytes themselves and is tested on the
  // whole file afterwards, which gives the same verdicts and texts.
  auto stream = StreamingVerifier::start(signature, pubkey_, version);
  if (!stream) {
    ::close(fd);
    return stream.error();
  }
  const bool streaming = stream.value().prehashed();
  StoredCallback feed;
  if (streaming) feed = [&v = stream.value()](std::string_view piece) { v.update(piece); };
  Status downloaded = http_download(download_url, fd, on_chunk, options_, feed);
  int close_errno = ::close(fd) == 0 ? 0 : errno;
  if (!downloaded) return downloaded.error();
  if (close_errno != 0) return UpdaterError(os_error_text(close_errno));
  if (on_finished) on_finished();
  Status verdict = streaming ? stream.value().finish()
                             : verify_package_file(package, signature, pubkey_, version);
  if (!verdict) return verdict.error();
  return DownloadedRelease{std::move(staging.value()), package, target_};
}

Status AvailableUpdate::install(const DownloadedRelease& downloaded, bool restart_follows) const {
  return install_package(downloaded.package, downloaded.target, downloaded.staging,
                         SwapGuard{restart_follows, restart_requested_});
}

Status AvailableUpdate::install_release(const DownloadedRelease& downloaded) const {
  return install(downloaded, false);
}

Status AvailableUpdate::fetch_and_install_release(const ChunkCallback& on_chunk,
                                                  const std::function<void()>& on_finished) const {
  auto downloaded = download_release(on_chunk, on_finished);
  if (!downloaded) return downloaded.error();
  return install(downloaded.value(), true);
}

}  // namespace corlune::shell::updater
