#pragma once

#include "context/app_context.hpp"
#include "shell/api/application.hpp"

namespace vessa_desktop_app_lib {

// Steps 2-4 of the start-up: the five facilities in their order (opener,
// store, updater, process control, notifications), the command table and
// the start-up hook.
corlune::shell::ApplicationBuilder configure_builder(corlune::shell::ApplicationBuilder builder);

// The last steps: builds the application from the builder and the context,
// then gives the main thread to the event loop. Never returns.
[[noreturn]] void launch(corlune::shell::ApplicationBuilder builder,
                         corlune::context::AppContext context);

}  // namespace vessa_desktop_app_lib
