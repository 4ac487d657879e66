// One whole update as its own process, for run.sh to time from the outside
// like curl + minisign -V + tar: the check request, then download, signature
// test, unpack and swap of the folder holding <exe>.
//   bench_updater_install <endpoint-template> <pubkey-b64> <exe-in-install-folder>
// Exits 0 when the update is installed.
#include <iostream>

#include "shell/facilities/updater/self_updater.hpp"

namespace upd = corlune::shell::updater;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: bench_updater_install <endpoint-template> <pubkey-b64> <exe>\n";
    return 2;
  }
  upd::SelfUpdaterFacility f;
  f.settings = {{"endpoints", {argv[1]}}, {"pubkey", argv[2]}};
  f.current_version = "0.4.28";
  f.exe = argv[3];
  auto u = upd::get_self_updater(f);
  if (!u) {
    std::cerr << u.error().display_text() << "\n";
    return 1;
  }
  auto r = u.value().check_for_release();
  if (!r || !r.value()) {
    std::cerr << (r ? "nothing offered" : r.error().display_text()) << "\n";
    return 1;
  }
  auto s = r.value()->fetch_and_install_release(nullptr, nullptr);
  if (!s) {
    std::cerr << s.error().display_text() << "\n";
    return 1;
  }
  return 0;
}
