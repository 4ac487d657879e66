// Kept apart so that only programs using the platform's builder need a
// definition of make_platform_backend (the GTK backend in the product, a
// fake in tests that run the system's code).
#include "shell/api/application.hpp"
#include "shell/api/backend.hpp"
#include "shell/core/restart.hpp"

namespace corlune::shell {

ApplicationBuilder new_application_builder() {
  (void)start_record();  // the program file, before anything can replace it
  return ApplicationBuilder(make_platform_backend());
}

}  // namespace corlune::shell
