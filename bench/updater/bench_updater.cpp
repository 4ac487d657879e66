// Times the self-updater's own steps for bench/updater/run.sh:
//   bench_updater verify <package> <signature-b64-file> <pubkey-b64> <version>
//   bench_updater install <endpoint-template> <pubkey-b64> <exe-in-install-folder>
// Prints the wall time in seconds on stdout.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "shell/facilities/updater/minisign.hpp"
#include "shell/facilities/updater/self_updater.hpp"

namespace upd = corlune::shell::updater;

// Reads the whole file as binary and strips trailing CR and LF, so a signature file saved with a
// line ending still matches. A file that cannot be opened yields an empty string.
static std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

int main(int argc, char** argv) {
  using clock = std::chrono::steady_clock;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "verify" && argc == 6) {
    auto t0 = clock::now();
    // The signature file is read before the clock starts, so only verify_package_file is timed.
    // Any failure prints its message on stderr and exits 1.
    auto s = upd::verify_package_file(argv[2], slurp(argv[3]), argv[4], argv[5]);
    double secs = std::chrono::duration<double>(clock::now() - t0).count();
    if (!s) {
      std::cerr << s.error().display_text() << "\n";
      return 1;
    }
    std::printf("%.3f\n", secs);
    return 0;
  }
  if (mode == "install" && argc == 5) {
    upd::SelfUpdaterFacility f;
    f.settings = {{"endpoints", {argv[2]}}, {"pubkey", argv[3]}};
    f.current_version = "0.4.28";
    f.exe = argv[4];
    auto u = upd::get_self_updater(f);
    if (!u) {
      std::cerr << u.error().display_text() << "\n";
      return 1;
    }
    auto r = u.value().check_for_release();
    // A check that succeeds but offers no release also exits 1, reported as "nothing offered".
    if (!r || !r.value()) {
      std::cerr << (r ? "nothing offered" : r.error().display_text()) << "\n";
      return 1;
    }
    // The release check above is not timed. Only fetch_and_install_release is timed, and it is
    // called with both arguments null.
    auto t0 = clock::now();
    auto s = r.value()->fetch_and_install_release(nullptr, nullptr);
    double secs = std::chrono::duration<double>(clock::now() - t0).count();
    if (!s) {
      std::cerr << s.error().display_text() << "\n";
      return 1;
    }
    std::printf("%.3f\n", secs);
    return 0;
  }
  std::cerr << "usage: bench_updater verify|install ...\n";
  return 2;
}
