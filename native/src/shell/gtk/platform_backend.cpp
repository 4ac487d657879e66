// The platform backend the core asks for: the GTK one.
#include "shell/api/backend.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace corlune::shell {

std::unique_ptr<Backend> make_platform_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace corlune::shell
