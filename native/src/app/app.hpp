#pragma once

namespace vessa_desktop_app_lib {

// The program's start-up: registers the facilities, the command table and
// the start-up hook, builds the application context on its own thread,
// builds the application and runs the event loop. Never returns; every
// start-up failure ends the process with status 101.
[[noreturn]] void run();

}  // namespace vessa_desktop_app_lib
