#pragma once

#include <string>
#include <string_view>

namespace corlune::context {

// Percent-decodes to bytes; a '%' not followed by two hex digits stays as is.
std::string percent_decode(std::string_view text);

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corlune::context
