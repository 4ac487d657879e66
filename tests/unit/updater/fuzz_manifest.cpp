// libFuzzer target: the release manifest reader never crashes and gives a
// manifest or an error for every input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/facilities/updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corlune::shell::updater;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = read_release_manifest(text);
  if (r.is_json && !r.manifest && !r.error) __builtin_trap();
  if (r.manifest) {
    (void)choose_package(*r.manifest, Platform{"linux", "x86_64", "app"});
    (void)r.manifest->version.to_string();
  }
  (void)check_rfc3339(text);
  (void)parse_version(text);
  return 0;
}
