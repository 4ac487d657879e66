/*
 * Shared helpers for the updater tests: temporary folders, file reading and writing, running
 * external programs, building gzip tar archives with libarchive, and snapshots of folders for
 * comparison. Keys and signatures are made by running the minisign executable, and test_keys
 * supplies one key pair per process. UpdateServer reaches an HTTPS test server only through files
 * in a folder and a port, both named by environment variables.
 */
#include "test_support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace updater_test {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so tmpl then holds the
  // real path.
  std::string tmpl = (fs::temp_directory_path() / "corlune-updater-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make read-only folders; give write access back before removing.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Symlinked folders are skipped so permissions are never changed on their targets.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // The error_code overloads keep the destructor from throwing when walking or removal fails.
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data, mode_t mode) {
  // Creates missing parent folders first. The stream is a temporary, so it is closed before chmod
  // applies the mode.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  chmod(p.c_str(), mode);
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout goes to /dev/null; stderr is left as it is.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // -1 means the program could not be spawned or did not exit normally, for example when killed by
  // a signal.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string base64(const std::string& in) {
  // Standard Base64 alphabet with padding. The encoded length also counts one byte for the NUL.
  std::string out(sodium_base64_ENCODED_LEN(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()),
                    in.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string base64_file(const fs::path& p) { return base64(read_file(p)); }

void make_tgz(const fs::path& out, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  // A gzip filter over the pax restricted tar format produces a .tar.gz.
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_perm(en, e.mode);
    // A fixed mtime keeps the entries' metadata the same across runs.
    archive_entry_set_mtime(en, 1700000000, 0);
    // Type letters: d is a folder, l a symlink, h a hard link, c a character device with numbers 1
    // and 3, p a FIFO, and anything else a regular file sized by its content.
    switch (e.type) {
      case 'd': archive_entry_set_filetype(en, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.link.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(en, AE_IFCHR);
        archive_entry_set_rdev(en, makedev(1, 3));
        break;
      case 'p': archive_entry_set_filetype(en, AE_IFIFO); break;
      default:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, en);
    // Content bytes are written only for type 'f' entries that have any.
    if (e.type == 'f' && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::vector<Entry> app_entries(const std::string& top, const std::string& tag,
                               const std::vector<Entry>& extra) {
  // A real ELF file with the tag appended, so versions differ in content.
  std::string elf = read_file("/bin/true") + tag;
  // Each app has a top folder holding the executable, the .corlune-app marker and a VERSION file
  // whose content is the tag. Extra entries follow in order.
  std::vector<Entry> e = {
      {top + "/", 'd', 0755, "", ""},
      {top + "/corlune", 'f', 0755, elf, ""},
      {top + "/.corlune-app", 'f', 0644, "", ""},
      {top + "/VERSION", 'f', 0644, tag, ""},
  };
  e.insert(e.end(), extra.begin(), extra.end());
  return e;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // lstat records links as links rather than following them. Each value is the mode number, plus
    // ':' and the content for files or '->' and the target for links. Keys are paths relative to
    // root, so two trees compare with ==.
    struct stat st {};
    lstat(it->path().c_str(), &st);
    std::string d = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) d += ":" + read_file(it->path());
    if (S_ISLNK(st.st_mode)) d += "->" + fs::read_symlink(it->path()).string();
    out[it->path().lexically_relative(root).string()] = d;
  }
  return out;
}

std::string KeyPair::pubkey_b64() const { return base64_file(pub); }

KeyPair make_keys(const fs::path& dir) {
  fs::create_directories(dir);
  KeyPair k{dir / "updater.key", dir / "updater.pub"};
  // -W makes a key without a password so signing needs no input, and -f overwrites existing key
  // files.
  EXPECT_EQ(run({MINISIGN_EXE, "-G", "-W", "-f", "-p", k.pub.string(), "-s", k.secret.string()}), 0);
  return k;
}

// Keys come from CORLUNE_TEST_KEY_DIR when both files exist there; otherwise a pair is made once
// per process. holder is never deleted, so that folder outlives every test.
const KeyPair& test_keys() {
  static TempDir* holder = nullptr;
  static KeyPair keys = [] {
    fs::path dir = CORLUNE_TEST_KEY_DIR;
    if (!dir.empty() && fs::exists(dir / "updater.key") && fs::exists(dir / "updater.pub")) {
      return KeyPair{dir / "updater.key", dir / "updater.pub"};
    }
    holder = new TempDir();
    return make_keys(holder->path() / "keys");
  }();
  return keys;
}

std::string sign(const KeyPair& keys, const fs::path& file, const std::string& trusted_comment,
                 bool legacy) {
  // -x sets the output path, which is replaced on each call, -t sets the trusted comment, and -l
  // asks for a legacy signature.
  fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv = {MINISIGN_EXE, "-S", "-s", keys.secret.string(), "-m",
                                   file.string(), "-x", sig.string(), "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  EXPECT_EQ(run(argv), 0);
  return base64_file(sig);
}

std::vector<fs::path> leftovers(const fs::path& parent) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(parent)) {
    // rfind at position 0 is a prefix test: only names beginning with .corlune-update- are
    // collected.
    if (e.path().filename().string().rfind(".corlune-update-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

}  // namespace updater_test

namespace updater_test {

namespace {
fs::path server_dir() {
  const char* d = getenv("CORLUNE_UPDATE_SERVER_DIR");
  return d ? fs::path(d) : fs::path();
}
}  // namespace

// Both the folder variable and the port variable must be set.
bool UpdateServer::available() { return !server_dir().empty() && getenv("CORLUNE_UPDATE_SERVER_PORT"); }

std::string UpdateServer::base() {
  return std::string("https://127.0.0.1:") + getenv("CORLUNE_UPDATE_SERVER_PORT");
}

// Writing to a temporary name and renaming it over routes.json means the server never reads a
// half-written file.
void UpdateServer::set_routes(const std::string& routes_json) {
  write_file(server_dir() / "routes.json.tmp", routes_json);
  fs::rename(server_dir() / "routes.json.tmp", server_dir() / "routes.json");
}

std::vector<std::string> UpdateServer::log_lines() {
  std::vector<std::string> out;
  std::stringstream ss(read_file(server_dir() / "requests.log"));
  std::string line;
  // Blank lines are dropped.
  while (std::getline(ss, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

void UpdateServer::clear_log() {
  std::error_code ec;
  // The error_code form makes clearing an absent log a no-op.
  fs::remove(server_dir() / "requests.log", ec);
}

}  // namespace updater_test
