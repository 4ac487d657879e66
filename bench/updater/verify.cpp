// One whole verification as its own process, for run.sh to time from the
// outside like `minisign -V`:
//   bench_updater_verify <package> <signature-b64-file> <pubkey-b64> <version>
// Exits 0 when the package verifies.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "shell/facilities/updater/minisign.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: bench_updater_verify <package> <signature-b64-file> <pubkey-b64> <version>\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::string signature((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!signature.empty() && (signature.back() == '\n' || signature.back() == '\r')) {
    signature.pop_back();
  }
  auto s = corlune::shell::updater::verify_package_file(argv[1], signature, argv[3], argv[4]);
  if (!s) {
    std::cerr << s.error().display_text() << "\n";
    return 1;
  }
  return 0;
}
