// libFuzzer target: the release manifest reader never crashes, gives a
// manifest or an error for every input, and its error texts stay short
// whatever the input quotes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/facilities/updater/manifest.hpp"

namespace {
// 2,048 quoted characters of at most 4 bytes each, and the text around them.
constexpr std::size_t kLongestErrorText = 4 * 2048 + 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corlune::shell::updater;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = read_release_manifest(text);
  if (r.is_json && !r.manifest && !r.error) __builtin_trap();
  if (r.json_error.size() > kLongestErrorText) __builtin_trap();
  if (r.error && r.error->display_text().size() > kLongestErrorText) __builtin_trap();
  if (r.manifest) {
    auto chosen = choose_package(*r.manifest, Platform{"linux", "x86_64", "app"});
    if (!chosen && chosen.error().display_text().size() > kLongestErrorText) __builtin_trap();
    (void)r.manifest->version.to_string();
  }
  (void)check_rfc3339(text);
  (void)parse_version(text);
  return 0;
}
