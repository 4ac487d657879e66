#include "shell/facilities/updater/updater_facility.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corlune::shell {
namespace {

// /proc/self/exe read once, at the facility's start: after an install has
// swapped the folders it names the removed old file.
struct RecordedExe {
  std::filesystem::path path;
  int error = 0;
};

const RecordedExe& recorded_exe() {
  static const RecordedExe exe = [] {
    RecordedExe r;
    std::error_code ec;
    r.path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      r.path.clear();
      r.error = ec.value();
    }
    return r;
  }();
  return exe;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A page's request options: headers and a time limit. A proxy or a target
// would let page content redirect or re-target the updater's requests, so
// they are refused.
updater::Result<updater::RequestOptions> read_check_options(const Json& args) {
  updater::RequestOptions out;
  if (!args.is_object()) return out;
  for (const char* refused : {"proxy", "target"}) {
    if (auto it = args.find(refused); it != args.end() && !it->is_null()) {
      return updater::UpdaterError(std::string("the self-updater takes no ") + refused +
                                   " from pages");
    }
  }
  if (auto it = args.find("timeout"); it != args.end() && !it->is_null()) {
    if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > 86400000.0) {
      return updater::UpdaterError("invalid value for `timeout`: expected milliseconds");
    }
    out.timeout_ms = static_cast<long>(it->get<double>());
  }
  if (auto it = args.find("headers"); it != args.end() && !it->is_null()) {
    std::vector<std::pair<Json, Json>> pairs;
    if (it->is_object()) {
      for (const auto& [k, v] : it->items()) pairs.emplace_back(Json(k), v);
    } else if (it->is_array()) {
      for (const auto& p : *it) {
        if (!p.is_array() || p.size() != 2) return updater::UpdaterError("invalid value for `headers`");
        pairs.emplace_back(p[0], p[1]);
      }
    } else {
      return updater::UpdaterError("invalid value for `headers`");
    }
    for (const auto& [k, v] : pairs) {
      if (!k.is_string() || !v.is_string()) return updater::UpdaterError("invalid value for `headers`");
      const std::string name = k.get<std::string>(), value = v.get<std::string>();
      bool ok = !name.empty();
      for (char c : name) ok = ok && is_token_char(c);
      for (char c : value) ok = ok && c != '\r' && c != '\n' && c != '\0';
      if (!ok) return updater::UpdaterError("invalid header `" + updater::echo_input(name) + "`");
      out.headers.emplace_back(name, value);
    }
  }
  return out;
}

// The release a page's check found, kept under a resource id with at most
// one downloaded package.
struct Release {
  updater::AvailableUpdate update;
  std::optional<updater::DownloadedRelease> downloaded;
};

class UpdaterFacility : public Facility {
 public:
  std::string name() const override { return "updater"; }
  shell::Result<void> start(const Json&, ApplicationHandle app) override {
    const RecordedExe& exe = recorded_exe();
    app_.emplace(std::move(app));
    // Staging folders a process left behind (one that restarted or ended
    // mid-download) go, off the main thread.
    if (!exe.path.empty()) {
      if (auto target = updater::find_install_target(exe.path)) {
        install_dir_ = target.value().dir;
        (void)app_->spawn_async_task([parent = target.value().dir.parent_path()] {
          (void)updater::remove_stale_staging(parent);
        });
      }
    }
    return success();
  }

  // The program ends or restarts: no swap may start now, and the packages
  // the pages downloaded go. A step still running keeps its release until it
  // ends; what it leaves is swept at the next start.
  void before_exit() override {
    if (install_dir_) updater::stop_swaps(*install_dir_);
    std::map<std::uint64_t, std::shared_ptr<Release>> dropped;
    {
      std::lock_guard lock(table_mutex_);
      dropped.swap(releases_);
    }
  }

  bool handle(NativeCall&& call, const CallerInfo&) override {
    const std::string& command = call.message.command;
    if (command == "check") {
      auto options = read_check_options(call.message.args);
      if (!options) {
        call.resolver.reject(options.error().display_text());
        return true;
      }
      run(call, [this, options = options.value()](const CallResolver& resolver) {
        auto u = updater::get_self_updater(*app_);
        if (!u) return (void)resolver.reject(u.error().display_text());
        auto found = u.value().check_for_release(options);
        if (!found) return (void)resolver.reject(found.error().display_text());
        if (!found.value()) return (void)resolver.resolve(nullptr);
        const updater::AvailableUpdate& a = *found.value();
        Json answer = Json::object();
        answer["currentVersion"] = a.current_version;
        answer["version"] = a.version;
        answer["date"] = a.pub_date ? Json(*a.pub_date) : Json(nullptr);
        answer["body"] = a.notes ? Json(*a.notes) : Json(nullptr);
        answer["rid"] = keep(Release{std::move(*found.value()), std::nullopt});
        resolver.resolve(std::move(answer));
      });
      return true;
    }
    if (command != "download" && command != "install" && command != "download_and_install") {
      return false;
    }
    const Json& rid_value = call.message.args.is_object() ? call.message.args.value("rid", Json())
                                                          : Json();
    std::shared_ptr<Release> release =
        rid_value.is_number_unsigned() ? find(rid_value.get<std::uint64_t>()) : nullptr;
    if (!release) {
      call.resolver.reject("update resource " + updater::echo_input(rid_value.dump()) + " not found");
      return true;
    }
    run(call, [this, command, release, rid = rid_value.get<std::uint64_t>()](
                  const CallResolver& resolver) {
      // One step at a time.
      std::lock_guard lock(step_mutex_);
      if (command == "download" || command == "download_and_install") {
        // A new download replaces the release's earlier one.
        release->downloaded.reset();
        auto d = release->update.download_release(nullptr, nullptr);
        if (!d) return (void)resolver.reject(d.error().display_text());
        release->downloaded.emplace(std::move(d.value()));
        if (command == "download") return (void)resolver.resolve(nullptr);
      }
      if (!release->downloaded) return (void)resolver.reject("the update has not been downloaded");
      auto s = release->update.install_release(*release->downloaded);
      release->downloaded.reset();
      forget(rid);
      if (!s) return (void)resolver.reject(s.error().display_text());
      resolver.resolve(nullptr);
    });
    return true;
  }

 private:
  // Blocking work runs on the async runtime, never on the main thread.
  void run(const NativeCall& call, std::function<void(const CallResolver&)> work) {
    CallResolver resolver = call.resolver;
    if (app_->spawn_async_task(resolver, [resolver, work = std::move(work)] { work(resolver); })
            .failed()) {
      resolver.reject("no worker thread could be started for this call");
    }
  }
  // A new check's release replaces the one before it, with its package: a
  // page that checks and downloads over and over keeps one package on disk.
  std::uint64_t keep(Release r) {
    auto kept = std::make_shared<Release>(std::move(r));
    std::map<std::uint64_t, std::shared_ptr<Release>> replaced;
    std::lock_guard lock(table_mutex_);
    replaced.swap(releases_);
    std::uint64_t rid = next_rid_++;
    releases_.emplace(rid, std::move(kept));
    return rid;
  }
  std::shared_ptr<Release> find(std::uint64_t rid) {
    std::lock_guard lock(table_mutex_);
    auto it = releases_.find(rid);
    return it == releases_.end() ? nullptr : it->second;
  }
  void forget(std::uint64_t rid) {
    std::lock_guard lock(table_mutex_);
    releases_.erase(rid);
  }

  std::optional<ApplicationHandle> app_;
  std::optional<std::filesystem::path> install_dir_;
  std::mutex table_mutex_;
  std::mutex step_mutex_;
  std::map<std::uint64_t, std::shared_ptr<Release>> releases_;
  std::uint64_t next_rid_ = 1;
};

}  // namespace

std::unique_ptr<Facility> updater_facility() { return std::make_unique<UpdaterFacility>(); }

namespace updater {

Result<SelfUpdater> get_self_updater(const ApplicationHandle& app) {
  SelfUpdaterFacility f;
  f.settings = nlohmann::json(app.plugin_settings("updater"));
  f.current_version = app.package_identity().version.to_string();
  f.exe = recorded_exe().path;
  f.exe_error = recorded_exe().error;
  f.restart_requested = [app] { return app.restart_requested(); };
  return get_self_updater(f);
}

}  // namespace updater
}  // namespace corlune::shell
