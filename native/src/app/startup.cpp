// Process start-up.
#include "app/startup.hpp"

#include <utility>

#include "app/app.hpp"
#include "app/command_table.hpp"
#include "app/main_window.hpp"
#include "context/context_thread.hpp"
#include "context/embedded_assets.hpp"
#include "shell/facilities/notification/notification_facility.hpp"
#include "shell/facilities/opener/opener_facility.hpp"
#include "shell/facilities/process/process_facility.hpp"
#include "shell/facilities/store/store_facility.hpp"
#include "shell/facilities/updater/updater_facility.hpp"

namespace vessa_desktop_app_lib {

namespace shell = corlune::shell;
namespace context = corlune::context;

shell::ApplicationBuilder configure_builder(shell::ApplicationBuilder builder) {
  // Each facility takes its settings (the updater's endpoint and key) from
  // the context when build_application starts it.
  builder.register_facility(shell::opener_facility())
      .register_facility(shell::store_facility())
      .register_facility(shell::updater_facility())
      .register_facility(shell::process_facility())
      .register_facility(shell::notification_facility())
      .set_command_handler(&dispatch_command)
      .set_setup_hook(&setup_hook);
  return builder;
}

void launch(shell::ApplicationBuilder builder, context::AppContext context) {
  shell::Result<shell::Application> app =
      shell::build_application(std::move(builder), std::move(context));
  if (!app) {
    shell::fatal_report("error while running application: " + app.error().debug);
  }
  app.value().enter_event_loop();
}

void run() {
  shell::ApplicationBuilder builder = configure_builder(shell::new_application_builder());
  // The table only refers to compiled-in data; the context thread (8 MiB
  // stack) builds the context from it and ends the process with status 101
  // when it cannot be started or the build fails.
  context::AppContext app_context =
      context::create_app_context_on_thread(context::make_embedded_asset_table());
  launch(std::move(builder), std::move(app_context));
}

}  // namespace vessa_desktop_app_lib
