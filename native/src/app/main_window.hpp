#pragma once

#include "shell/api/application.hpp"

namespace vessa_desktop_app_lib {

// Fills the builder of the window `main`: wrapper page, title, sizes, light
// theme, the five page scripts in order, the navigation hook, full screen,
// the wrapper page's background colour.
void configure_main_window(corlune::shell::WindowBuilder& builder);

// The start-up hook: the About item and menu, the menu handler, the window.
// A window that cannot be built ends the process (status 101).
corlune::shell::Result<void> setup_hook(corlune::shell::Application& app);

}  // namespace vessa_desktop_app_lib
