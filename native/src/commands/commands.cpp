/*
 * Implements the page commands for update checks, update installation and window capture. Each
 * command ends in a CommandResult, which settle turns into a resolve or a reject of the page's
 * call. The shell-facing entry points get the self-updater from the application handle and pass it
 * to check_with or install_with. Those two take the updater, the event sender and the restart as
 * arguments, so they can run without a live shell. Install repeats the same release check as
 * check, then reports download progress as events through a reporter whose running total lives in
 * shared state.
 */
#include "commands/commands.hpp"

#include <memory>

#include "commands/screenshot.hpp"
#include "shell/facilities/updater/updater_facility.hpp"

namespace vessa_desktop_app_lib {

namespace shell = corlune::shell;
namespace upd = corlune::shell::updater;

void settle(const shell::CallResolver& resolver, const CommandResult& result) {
  if (result.ok) {
    resolver.resolve(result.value);
  } else {
    resolver.reject(result.error);
  }
}

Json to_json(const UpdateInfo& info) {
  Json j = Json::object();
  j["available"] = info.available;
  j["version"] = info.version;
  j["current_version"] = info.current_version;
  j["body"] = info.body ? Json(*info.body) : Json(nullptr);
  return j;
}

Json progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  Json j = Json::object();
  j["downloaded"] = downloaded;
  j["total"] = total ? Json(*total) : Json(nullptr);
  return j;
}

upd::ChunkCallback make_progress_reporter(EmitFn emit) {
  // Held in a shared_ptr so that every copy of the returned callback adds to one total: chunks of
  // 100 and then 250 emit downloaded 100, then downloaded 350.
  auto running_total = std::make_shared<std::uint64_t>(0);
  return [running_total, emit = std::move(emit)](std::uint64_t chunk,
                                                 std::optional<std::uint64_t> total) {
    *running_total += chunk;
    emit(kDownloadProgressEvent, progress_payload(*running_total, total));
  };
}

CommandResult check_with(const SelfUpdaterResult& updater) {
  if (!updater) return CommandResult::failure(updater.error().display_text());
  auto release = updater.value().check_for_release();
  if (!release) return CommandResult::failure(release.error().display_text());
  // A successful check that finds no newer release answers the page with null, not with an error.
  if (!release.value()) return CommandResult::success(nullptr);
  const upd::AvailableUpdate& u = *release.value();
  return CommandResult::success(to_json(UpdateInfo{true, u.version, u.current_version, u.notes}));
}

CommandResult install_with(const SelfUpdaterResult& updater, const EmitFn& emit,
                           const std::function<void()>& restart) {
  if (!updater) return CommandResult::failure(updater.error().display_text());
  // A check of its own: what is installed is what the endpoint offers now.
  auto release = updater.value().check_for_release();
  if (!release) return CommandResult::failure(release.error().display_text());
  if (!release.value()) return CommandResult::failure(std::string(kNoUpdateAvailable));
  auto installed =
      release.value()->fetch_and_install_release(make_progress_reporter(emit), [] {});
  if (!installed) return CommandResult::failure(installed.error().display_text());
  // Reached only after a successful install; a failed install returns its error text before any
  // restart.
  restart();
  // Only reached where restart returns (never for the real application).
  return CommandResult::success(nullptr);
}

CommandResult check_for_update(const shell::ApplicationHandle& app) {
  return check_with(upd::get_self_updater(app));
}

CommandResult install_update_and_restart(const shell::ApplicationHandle& app) {
  // Sending an event may fail; the download goes on regardless.
  EmitFn emit = [app](std::string_view event, const Json& payload) {
    (void)app.emit_all(event, payload);
  };
  return install_with(upd::get_self_updater(app), emit, [app] { app.restart_application(); });
}

CommandResult capture_window(const shell::ApplicationHandle& app) {
  auto r = screenshot::capture(app);
  if (!r) return CommandResult::failure(r.error().display);
  return CommandResult::success(Json(r.value()));
}

}  // namespace vessa_desktop_app_lib
