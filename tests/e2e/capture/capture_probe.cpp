// Opens the real shell window "main" (GTK 4 / WebKitGTK) on a plain red page.
// Each line read from standard input asks for one capture, answered with one
// line: what capture_window returned. The end of input quits.
#include <iostream>
#include <string>
#include <thread>

#include "commands/commands.hpp"
#include "context/app_context.hpp"
#include "context/embedded_assets.hpp"
#include "shell/api/application.hpp"

namespace shell = corlune::shell;

int main() {
  auto builder = shell::new_application_builder();
  builder.set_setup_hook([](shell::Application& app) -> shell::Result<void> {
    auto window = app.new_window_builder(
                         "main", shell::StartUrl::external_url(
                                     "data:text/html,<html><body style='margin:0;background:rgb(255,0,0)'></body></html>"))
                      .set_window_title("capture")
                      .set_window_size(400, 300)
                      .build_window();
    if (!window) return window.error();
    shell::ApplicationHandle handle = app.handle();
    // The caller asks until the page has painted: nothing here can tell
    // when the first frame with the page is on screen.
    std::thread([handle] {
      for (std::string line; std::getline(std::cin, line);) {
        auto r = vessa_desktop_app_lib::capture_window(handle);
        std::cout << (r.ok ? r.value.get<std::string>() : "ERROR " + r.error) << std::endl;
      }
      handle.exit(0);
    }).detach();
    return shell::success();
  });
  auto app = shell::build_application(std::move(builder), corlune::context::build_app_context(
                                                              corlune::context::make_embedded_asset_table()));
  if (!app) {
    std::cerr << "build_application failed: " << app.error().debug << "\n";
    return 1;
  }
  app.value().enter_event_loop();
}
