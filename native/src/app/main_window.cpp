// The start-up hook and the one window of the program.
#include <string>

#include "app/app_menu.hpp"
#include "app/main_window.hpp"
#include "app/navigation_policy.hpp"
#include "corlune/build_settings.hpp"
#include "corlune/page_scripts.hpp"

namespace vessa_desktop_app_lib {

namespace shell = corlune::shell;

void configure_main_window(shell::WindowBuilder& builder) {
  builder.set_window_title("Corlune")
      .set_window_size(1280, 900)
      .set_min_window_size(1024, 700)
      .set_user_resizable(true)
      .set_decorated(true)
      .center_window()
      .set_window_theme(shell::WindowTheme::Light)
      .disable_native_file_drop()
      .set_throttle_mode(shell::ThrottleMode::Disabled);
  // The order here is the order in which the scripts run in each document.
  for (std::string_view script : {CONTEXT_MENU_INIT_SCRIPT, BOOT_WATCHDOG_INIT_SCRIPT,
                                  UPDATER_INIT_SCRIPT, ABOUT_PANEL_INIT_SCRIPT,
                                  DESKTOP_COOKIE_INIT_SCRIPT}) {
    builder.add_page_script(shell::PageScript{std::string(script), true});
  }
  builder.set_navigation_hook(&guard_navigation).set_full_screen(true);
  // The wrapper page's own background until a page paints: no white frame
  // while the web process starts.
  builder.set_background_color(std::string(corlune::settings::kBackgroundColor));
}

shell::Result<void> setup_hook(shell::Application& app) {
  shell::Result<void> menu = replace_about_item(app);
  if (!menu) return menu;

  app.add_menu_event_handler(&handle_menu_event);

  shell::WindowBuilder builder =
      app.new_window_builder(std::string(kMainWindowLabel), shell::StartUrl{});
  configure_main_window(builder);
  shell::Result<shell::AppWindow> window = builder.build_window();
  if (!window) shell::fatal_report("failed to build main window: " + window.error().debug);
  return shell::success();
}

}  // namespace vessa_desktop_app_lib
