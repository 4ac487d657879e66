#pragma once

#include <string_view>

#include "shell/api/application.hpp"

namespace vessa_desktop_app_lib {

inline constexpr std::string_view kAboutSearchText = "&About";
inline constexpr std::string_view kAboutItemId = "about_corlune";
inline constexpr std::string_view kAboutItemLabel = "About Corlune";
inline constexpr std::string_view kShowAboutEvent = "show-about-corlune";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kAboutNotFoundNotice =
    "[menu] could not locate the default About item \xE2\x80\x94 "
    "leaving the native About panel in place\n";

// Puts the program's About item where the standard "&About" item stands (or
// writes the notice) and installs the menu. Any failing menu operation ends
// it with that error.
corlune::shell::Result<void> replace_about_item(corlune::shell::Application& app);

// Sends show-about-corlune to the main window when our item is chosen.
void handle_menu_event(const corlune::shell::ApplicationHandle& app,
                       const corlune::shell::MenuSelection& selection);

}  // namespace vessa_desktop_app_lib
