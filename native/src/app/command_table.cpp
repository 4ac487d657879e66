// The native command table: bare command names to the program's commands.
#include "app/command_table.hpp"

#include <utility>

#include "commands/commands.hpp"
#include "shell/api/application.hpp"

namespace vessa_desktop_app_lib {

namespace shell = corlune::shell;

std::optional<NativeCommand> find_native_command(std::string_view name) {
  // The three names differ in length, so the length picks the one candidate.
  switch (name.size()) {
    case 16:
      if (name == "check_for_update") return NativeCommand::CheckForUpdate;
      break;
    case 26:
      if (name == "install_update_and_restart") return NativeCommand::InstallUpdateAndRestart;
      break;
    case 14:
      if (name == "capture_window") return NativeCommand::CaptureWindow;
      break;
    default:
      break;
  }
  return std::nullopt;
}

bool dispatch_command_with(shell::NativeCall call, const CommandStarter& start) {
  std::optional<NativeCommand> command = find_native_command(call.message.command);
  if (!command) return false;
  start(*command, std::move(call));
  return true;
}

namespace {

void run_command(NativeCommand command, const shell::NativeCall& call) {
  shell::ApplicationHandle app = shell::call_app_handle(call);
  switch (command) {
    case NativeCommand::CheckForUpdate:
      settle(call.resolver, check_for_update(app));
      break;
    case NativeCommand::InstallUpdateAndRestart:
      settle(call.resolver, install_update_and_restart(app));
      break;
    case NativeCommand::CaptureWindow:
      settle(call.resolver, capture_window(app));
      break;
  }
}

}  // namespace

bool dispatch_command(shell::NativeCall call) {
  return dispatch_command_with(std::move(call), [](NativeCommand command, shell::NativeCall call) {
    shell::ApplicationHandle app = shell::call_app_handle(call);
    shell::CallResolver resolver = call.resolver;
    // The handle is dropped at once: the task runs on by itself and settles
    // the call when the command ends.
    shell::TaskHandle task = app.spawn_async_task(
        resolver, [command, call = std::move(call)]() { run_command(command, call); });
    // No thread could take the task: the call must still be settled.
    if (task.failed()) resolver.reject("no worker thread could be started for this call");
  });
}

}  // namespace vessa_desktop_app_lib
