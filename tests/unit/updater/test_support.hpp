#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace updater_test {

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& data, mode_t mode = 0644);

// Runs argv (no shell); gives the exit status, -1 when it could not run.
int run(const std::vector<std::string>& argv);

std::string base64(const std::string& bytes);
std::string base64_file(const fs::path& p);

// One tar entry for make_tgz.
struct Entry {
  std::string path;
  char type = 'f';  // f file, d dir, l symlink, h hard link, c char device, p fifo
  unsigned mode = 0644;
  std::string content;
  std::string link;  // symlink target or hard-link target
};
// Writes a gzip-compressed tar of `entries` to `out`.
void make_tgz(const fs::path& out, const std::vector<Entry>& entries);

// A tar.gz of an application folder: top/corlune (an ELF executable),
// top/.corlune-app, plus `extra`.
std::vector<Entry> app_entries(const std::string& top, const std::string& tag,
                               const std::vector<Entry>& extra = {});

// Every path under `root` with its type, mode and content: equal snapshots
// mean nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root);

// A minisign key pair made for the tests (or the one CORLUNE_TEST_KEY_DIR
// names); secret keys never leave the temp folder.
struct KeyPair {
  fs::path secret;
  fs::path pub;
  std::string pubkey_b64() const;
};
const KeyPair& test_keys();
KeyPair make_keys(const fs::path& dir);
// Signs `file` and gives the Base64 of the .minisig text.
std::string sign(const KeyPair& keys, const fs::path& file, const std::string& trusted_comment,
                 bool legacy = false);

// Staging folders left beside an install folder.
std::vector<fs::path> leftovers(const fs::path& parent);

}  // namespace updater_test

namespace updater_test {

// The loopback HTTPS update server started by run-with-server.sh.
class UpdateServer {
 public:
  // False outside the wrapper (the test then skips).
  static bool available();
  static std::string base();  // "https://127.0.0.1:<port>"
  // Replaces the server's routes: path -> route object (see update_server.py).
  static void set_routes(const std::string& routes_json);
  // Requests so far, as JSON lines; cleared by clear_log.
  static std::vector<std::string> log_lines();
  static void clear_log();
};

}  // namespace updater_test
