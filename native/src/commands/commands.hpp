#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/api/application.hpp"
#include "shell/api/call.hpp"
#include "shell/facilities/updater/self_updater.hpp"

namespace vessa_desktop_app_lib {

using Json = corlune::shell::Json;

// How a command ends: a JSON value, or a plain error text for the page.
struct CommandResult {
  bool ok = false;
  Json value;
  std::string error;

  static CommandResult success(Json value) { return {true, std::move(value), {}}; }
  static CommandResult failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

// Settles the page's call: resolve with the value, or reject with the bare
// text.
void settle(const corlune::shell::CallResolver& resolver, const CommandResult& result);

// A newer release, as the pages receive it: keys in declaration order.
struct UpdateInfo {
  bool available = true;
  std::string version;
  std::string current_version;
  std::optional<std::string> body;
};
Json to_json(const UpdateInfo& info);

inline constexpr std::string_view kDownloadProgressEvent = "update-download-progress";
inline constexpr std::string_view kNoUpdateAvailable = "no update available";

// The three commands of the native command table; each runs on a worker
// thread of the async runtime.
CommandResult check_for_update(const corlune::shell::ApplicationHandle& app);
// On success restarts the application and does not return.
CommandResult install_update_and_restart(const corlune::shell::ApplicationHandle& app);
CommandResult capture_window(const corlune::shell::ApplicationHandle& app);

// The commands' work below the shell: what they do with the self-updater,
// the event sender and the restart.
using SelfUpdaterResult = corlune::shell::updater::Result<corlune::shell::updater::SelfUpdater>;
using EmitFn = std::function<void(std::string_view event, const Json& payload)>;
CommandResult check_with(const SelfUpdaterResult& updater);
CommandResult install_with(const SelfUpdaterResult& updater, const EmitFn& emit,
                           const std::function<void()>& restart);

// {"downloaded":<n>,"total":<n>|null}
Json progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total);
// The chunk callback of one install: a running total from 0, one event per
// piece.
corlune::shell::updater::ChunkCallback make_progress_reporter(EmitFn emit);

}  // namespace vessa_desktop_app_lib
