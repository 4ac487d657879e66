#include "shell/facilities/updater/error.hpp"

#include <system_error>

namespace corlune::shell::updater {

std::string echo_input(std::string_view text) {
  // Counts characters as UTF-8 lead bytes, so the cut never splits one.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kEchoLimit) return std::string(text.substr(0, i)) + "\xe2\x80\xa6";  // …
    ++chars;
  }
  return std::string(text);
}

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace corlune::shell::updater
