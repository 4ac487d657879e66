#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "shell/api/call.hpp"

namespace vessa_desktop_app_lib {

enum class NativeCommand { CheckForUpdate, InstallUpdateAndRestart, CaptureWindow };

// Exact, byte-for-byte lookup of a bare command name.
std::optional<NativeCommand> find_native_command(std::string_view name);

// Starts one matched command as a detached task that settles the call.
using CommandStarter = std::function<void(NativeCommand, corlune::shell::NativeCall)>;

// The table's decision: a matched call goes to `start` whole; an unmatched
// one is dropped unsettled and the answer is false.
bool dispatch_command_with(corlune::shell::NativeCall call, const CommandStarter& start);

// The program's command handler (dispatch_command_with on the async runtime).
bool dispatch_command(corlune::shell::NativeCall call);

}  // namespace vessa_desktop_app_lib
