#include "shell/facilities/updater/error.hpp"

#include <system_error>

namespace corlune::shell::updater {

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace corlune::shell::updater
