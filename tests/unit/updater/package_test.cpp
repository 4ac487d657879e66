#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "shell/facilities/updater/package.hpp"
#include "shell/facilities/updater/self_updater.hpp"
#include "test_support.hpp"

namespace {
using namespace corlune::shell::updater;
using namespace updater_test;

// Runs `body` in a child process; gives the text it returned, passed back
// through a pipe.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = body();
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

// Runs `body` in a child process with its own mount namespace ("SKIP" where
// none can be made); gives the text it returned.
std::string in_mount_namespace(const std::function<std::string()>& body) {
  return in_child([&] {
    bool own = unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return own ? body() : std::string("SKIP");
  });
}

// An installed application folder <tmp>/inst/Corlune with version "old".
class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = dir_.path() / "inst";
    install_ = parent_ / "Corlune";
    fs::create_directories(install_);
    write_file(install_ / "corlune", read_file("/bin/true") + "old", 0755);
    write_file(install_ / ".corlune-app", "");
    write_file(install_ / "VERSION", "old");
    write_file(install_ / "share" / "data.txt", "user-visible data of the old version");
  }

  InstallTarget target() { return find_install_target(install_ / "corlune").value(); }

  // Installs a package made of `entries`; gives "ok" or the error text.
  std::string install(const std::vector<Entry>& entries) {
    fs::path pkg = dir_.path() / "pkg.tar.gz";
    make_tgz(pkg, entries);
    return install_file(pkg);
  }
  std::string install_file(const fs::path& pkg) {
    auto t = target();
    auto staging = Staging::create(t);
    if (!staging) return staging.error().display_text();
    auto s = install_package(pkg, t, staging.value());
    return s ? "ok" : s.error().display_text();
  }

  TempDir dir_;
  fs::path parent_;
  fs::path install_;
};

TEST_F(UpdaterInstall, ReplacesTheFolderContentsAndKeepsItsName) {
  EXPECT_EQ(install(app_entries("Other-Top-Name", "new", {{"Other-Top-Name/lib/", 'd', 0755},
                                                          {"Other-Top-Name/lib/libx.so.1", 'f', 0644, "lib"},
                                                          {"Other-Top-Name/lib/libx.so", 'l', 0777, "", "libx.so.1"},
                                                          {"Other-Top-Name/lib/hard", 'h', 0644, "", "Other-Top-Name/lib/libx.so.1"}})),
            "ok");
  EXPECT_EQ(read_file(install_ / "VERSION"), "new");
  EXPECT_EQ(read_file(install_ / "corlune"), read_file("/bin/true") + "new");
  EXPECT_FALSE(fs::exists(install_ / "share"));  // old contents are gone, not merged
  EXPECT_EQ(fs::read_symlink(install_ / "lib/libx.so"), "libx.so.1");
  EXPECT_EQ(read_file(install_ / "lib/hard"), "lib");
  EXPECT_TRUE(leftovers(parent_).empty());
  EXPECT_EQ(fs::directory_iterator(parent_)->path().filename(), "Corlune");
}

TEST_F(UpdaterInstall, DropsSetuidAndKeepsExecuteBits) {
  ASSERT_EQ(install(app_entries("top", "new", {{"top/suid", 'f', 04755, "x"}, {"top/sgid", 'f', 02711, "x"},
                                               {"top/dir/", 'd', 01777}})),
            "ok");
  struct stat st {};
  lstat((install_ / "suid").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  lstat((install_ / "sgid").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  lstat((install_ / "dir").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07000, 0u);
  lstat((install_ / "corlune").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The program in a package must run here: a regular ELF file of this
// machine's word size, byte order and processor, like the running program,
// that is an executable or a position-independent executable, not an object
// or core file.
TEST_F(UpdaterInstall, ExecutableMustBeAProgramForThisMachine) {
  const std::string kNoApp = "The update package does not contain the application";
  const std::string kOtherMachine = "The update package does not contain an application for this machine";
  const std::string elf = read_file("/bin/true");
  ASSERT_EQ(elf.compare(0, 4, "\x7f" "ELF"), 0);
  // An object file for this machine, compiled here.
  write_file(dir_.path() / "tiny.c", "int corlune_tiny(void) { return 42; }\n");
  ASSERT_EQ(run({CORLUNE_TEST_CXX, "-c", "-x", "c", (dir_.path() / "tiny.c").string(), "-o",
                 (dir_.path() / "tiny.o").string()}),
            0);
  const std::string object = read_file(dir_.path() / "tiny.o");
  ASSERT_EQ(object.substr(16, 2), std::string("\x01\x00", 2));  // ET_REL
  auto patched = [&](std::size_t offset, std::string bytes) {
    std::string e = elf;
    e.replace(offset, bytes.size(), bytes);
    return e;
  };
  auto with_exe = [](std::vector<Entry> exe_entries) {
    std::vector<Entry> e = {{"top/", 'd', 0755}, {"top/.corlune-app", 'f', 0644, ""}};
    e.insert(e.end(), exe_entries.begin(), exe_entries.end());
    return e;
  };
  const struct {
    const char* name;
    std::vector<Entry> entries;
    std::string result;
  } cases[] = {
      {"this machine's program", with_exe({{"top/corlune", 'f', 0755, elf}}), "ok"},
      {"position-independent executable",
       with_exe({{"top/corlune", 'f', 0755, patched(16, std::string("\x03\x00", 2))}}), "ok"},
      {"fixed-address executable", with_exe({{"top/corlune", 'f', 0755, patched(16, std::string("\x02\x00", 2))}}),
       "ok"},
      {"object file compiled here", with_exe({{"top/corlune", 'f', 0755, object}}), kNoApp},
      {"object file header", with_exe({{"top/corlune", 'f', 0755, patched(16, std::string("\x01\x00", 2))}}),
       kNoApp},
      {"core file header", with_exe({{"top/corlune", 'f', 0755, patched(16, std::string("\x04\x00", 2))}}),
       kNoApp},
      {"no file type", with_exe({{"top/corlune", 'f', 0755, patched(16, std::string("\x00\x00", 2))}}), kNoApp},
      {"executable type in the other byte order",
       with_exe({{"top/corlune", 'f', 0755, patched(16, std::string("\x00\x02", 2))}}), kNoApp},
      {"object file for another processor",
       with_exe({{"top/corlune", 'f', 0755, patched(16, std::string("\x01\x00\xb7\x00", 4))}}), kOtherMachine},
      {"other processor (AArch64)", with_exe({{"top/corlune", 'f', 0755, patched(18, std::string("\xb7\x00", 2))}}),
       kOtherMachine},
      {"other word size (32-bit)", with_exe({{"top/corlune", 'f', 0755, patched(4, "\x01")}}), kOtherMachine},
      {"other byte order (big-endian)", with_exe({{"top/corlune", 'f', 0755, patched(5, "\x02")}}), kOtherMachine},
      {"only the magic", with_exe({{"top/corlune", 'f', 0755, "\x7f" "ELF"}}), kNoApp},
      {"symbolic link to a program in the package",
       with_exe({{"top/bin/", 'd', 0755}, {"top/bin/real", 'f', 0755, elf}, {"top/corlune", 'l', 0777, "", "bin/real"}}),
       kNoApp},
      {"folder", with_exe({{"top/corlune/", 'd', 0755}}), kNoApp},
  };
  for (const auto& c : cases) {
    const auto before = snapshot(install_);
    EXPECT_EQ(install(c.entries), c.result) << c.name;
    if (c.result != "ok") {
      EXPECT_TRUE(snapshot(install_) == before) << c.name;
    }
    EXPECT_TRUE(leftovers(parent_).empty()) << c.name;
  }
}

// Nothing installed is writable by group or others, whatever the archive
// says; the owner's bits and the execute bits stay.
TEST_F(UpdaterInstall, InstalledModesLoseGroupAndOtherWrite) {
  const struct {
    const char* path;
    char type;
    unsigned archived;
    unsigned installed;
  } cases[] = {
      {"file-0666", 'f', 0666, 0644}, {"file-0777", 'f', 0777, 0755}, {"file-0620", 'f', 0620, 0600},
      {"file-0640", 'f', 0640, 0640}, {"dir-0777", 'd', 0777, 0755},  {"dir-0775", 'd', 0775, 0755},
      {"dir-0700", 'd', 0700, 0700},
  };
  std::vector<Entry> extra;
  for (const auto& c : cases) extra.push_back({std::string("top/") + c.path + (c.type == 'd' ? "/" : ""), c.type, c.archived, "x"});
  auto entries = app_entries("top", "new", extra);
  entries[1].mode = 0777;  // the program itself
  ASSERT_EQ(install(entries), "ok");
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(lstat((install_ / c.path).c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.installed) << c.path;
  }
  struct stat st {};
  lstat((install_ / "corlune").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  lstat(install_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 022, 0u);
}

// An install followed by a restart is the last one of its folder: once it
// has swapped, or once the shell asked for a restart, no swap starts.
TEST_F(UpdaterInstall, NoSwapOnceARestartIsOnItsWay) {
  fs::path a = dir_.path() / "a.tar.gz", b = dir_.path() / "b.tar.gz";
  make_tgz(a, app_entries("top", "A"));
  make_tgz(b, app_entries("top", "B"));
  auto install_with = [&](const fs::path& pkg, const SwapGuard& guard) {
    auto t = target();
    auto staging = Staging::create(t);
    if (!staging) return staging.error().display_text();
    auto s = install_package(pkg, t, staging.value(), guard);
    return s ? "ok" : s.error().display_text();
  };
  // Asked elsewhere (the shell): nothing is swapped.
  EXPECT_EQ(install_with(a, SwapGuard{false, [] { return true; }}), kRestarting);
  EXPECT_EQ(read_file(install_ / "VERSION"), "old");
  // An install that restarts afterwards closes the folder behind it.
  EXPECT_EQ(install_with(a, SwapGuard{true, [] { return false; }}), "ok");
  EXPECT_EQ(install_with(b, SwapGuard{}), kRestarting);
  EXPECT_EQ(install_with(b, SwapGuard{true, nullptr}), kRestarting);
  EXPECT_EQ(read_file(install_ / "VERSION"), "A");
  EXPECT_TRUE(leftovers(parent_).empty());

  // Another install folder is not concerned.
  const fs::path other = dir_.path() / "other" / "Corlune";
  fs::create_directories(other);
  fs::copy(install_, other, fs::copy_options::recursive);
  auto t = find_install_target(other / "corlune").value();
  auto staging = Staging::create(t);
  ASSERT_TRUE(staging.ok());
  EXPECT_TRUE(install_package(b, t, staging.value()));
  EXPECT_EQ(read_file(other / "VERSION"), "B");

  // Stopped from outside (the program exits or restarts).
  stop_swaps(other);
  auto staging2 = Staging::create(t);
  ASSERT_TRUE(staging2.ok());
  auto refused = install_package(a, t, staging2.value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display_text(), kRestarting);
  EXPECT_EQ(read_file(other / "VERSION"), "B");
}

// The two ways of putting the new folder in place, each called directly:
// the exchange, and the two renames used where the file system has no
// exchange, with their rollback.
TEST_F(UpdaterInstall, SwapStrategies) {
  const fs::path staging = parent_ / "staging";
  const fs::path fresh = staging / "new", aside = staging / "current_app";
  auto prepare = [&] {
    fs::remove_all(staging);
    write_file(fresh / "VERSION", "new");
  };
  auto version_at = [](const fs::path& dir) {
    return fs::exists(dir / "VERSION") ? read_file(dir / "VERSION") : std::string("-");
  };
  const struct {
    const char* name;
    SwapStrategy strategy;
    std::function<void()> break_it;  // runs after prepare
    std::string result;
    std::string at_install, at_fresh, at_aside;
  } cases[] = {
      {"exchange", SwapStrategy::exchange, nullptr, "ok", "new", "old", "-"},
      {"two renames", SwapStrategy::two_renames, nullptr, "ok", "new", "-", "old"},
      // The second rename fails (nothing to move in): the old folder goes back.
      {"two renames, rolled back", SwapStrategy::two_renames, [&] { fs::remove_all(fresh); },
       "No such file or directory (os error 2)", "old", "-", "-"},
      // The first rename fails (aside taken by a non-empty folder): nothing moves.
      {"two renames, first refused", SwapStrategy::two_renames, [&] { write_file(aside / "x", "x"); },
       "Directory not empty (os error 39)", "old", "new", "-"},
  };
  for (const auto& c : cases) {
    prepare();
    if (c.break_it) c.break_it();
    auto s = swap_folders(fresh, install_, aside, c.strategy);
    EXPECT_EQ(s ? "ok" : s.error().display_text(), c.result) << c.name;
    EXPECT_EQ(version_at(install_), c.at_install) << c.name;
    EXPECT_EQ(version_at(fresh), c.at_fresh) << c.name;
    EXPECT_EQ(version_at(aside), c.at_aside) << c.name;
    // Put the old version back for the next case.
    if (version_at(install_) == "new") {
      fs::remove_all(install_);
      fs::rename(version_at(fresh) == "old" ? fresh : aside, install_);
    }
    ASSERT_EQ(version_at(install_), "old") << c.name;
  }
  // The second rename fails across file systems: rolled back as well.
  std::string out = in_mount_namespace([&]() -> std::string {
    prepare();
    const fs::path other_fs = dir_.path() / "other-fs";
    fs::create_directories(other_fs);
    if (mount("tmpfs", other_fs.c_str(), "tmpfs", 0, "size=1m") != 0) return "SKIP";
    write_file(other_fs / "new" / "VERSION", "new");
    auto s = swap_folders(other_fs / "new", install_, aside, SwapStrategy::two_renames);
    return (s ? "ok" : s.error().display_text()) + "|" + version_at(install_) + "|" + version_at(aside);
  });
  if (out == "SKIP") GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(out, "Invalid cross-device link (os error 18)|old|-");
}

// Hostile or broken packages: refused, install folder byte-identical, no
// staging folder left, nothing written outside.
TEST_F(UpdaterInstall, HostilePackagesTable) {
  const std::string kNoApp = "The update package does not contain the application";
  const struct {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
  } cases[] = {
      {"dot-dot", app_entries("top", "new", {{"top/../../escaped", 'f', 0644, "x"}}),
       "Refusing to unpack `top/../../escaped`: path contains '..'"},
      {"absolute", app_entries("top", "new", {{"/tmp/corlune-escaped", 'f', 0644, "x"}}),
       "Refusing to unpack `/tmp/corlune-escaped`: absolute path"},
      {"symlink out", app_entries("top", "new", {{"top/out", 'l', 0777, "", "../../../.."}}),
       "Refusing to unpack `top/out`: symbolic link pointing outside the package"},
      {"absolute symlink", app_entries("top", "new", {{"top/etc", 'l', 0777, "", "/etc"}}),
       "Refusing to unpack `top/etc`: symbolic link pointing outside the package"},
      {"chained symlinks",
       app_entries("top", "new", {{"top/here", 'l', 0777, "", "."}, {"top/up", 'l', 0777, "", "here/.."}}),
       "Refusing to unpack `up`: symbolic link pointing outside the package"},
      {"write through symlink",
       app_entries("top", "new", {{"top/sub", 'l', 0777, "", "."}, {"top/sub/corlune", 'f', 0755, "x"}}),
       ""},  // libarchive's own text; checked below to be an error
      {"hard link out", app_entries("top", "new", {{"top/pw", 'h', 0644, "", "top/../../etc/passwd"}}),
       "Refusing to unpack `top/../../etc/passwd`: path contains '..'"},
      {"device", app_entries("top", "new", {{"top/null", 'c', 0666}}),
       "Refusing to unpack `top/null`: device files, FIFOs and sockets are not allowed"},
      {"fifo", app_entries("top", "new", {{"top/fifo", 'p', 0644}}),
       "Refusing to unpack `top/fifo`: device files, FIFOs and sockets are not allowed"},
      {"empty archive", {}, kNoApp},
      {"no executable", {{"top/", 'd', 0755}, {"top/.corlune-app", 'f', 0644, ""}}, kNoApp},
      {"no marker", {{"top/", 'd', 0755}, {"top/corlune", 'f', 0755, read_file("/bin/true")}}, kNoApp},
      {"executable not ELF",
       {{"top/.corlune-app", 'f', 0644, ""}, {"top/corlune", 'f', 0755, "#!/bin/sh\necho hi\n"}}, kNoApp},
      {"executable without x bit",
       {{"top/.corlune-app", 'f', 0644, ""}, {"top/corlune", 'f', 0644, read_file("/bin/true")}}, kNoApp},
      {"files at the top only", {{"corlune", 'f', 0755, read_file("/bin/true")}, {".corlune-app", 'f', 0644, ""}},
       kNoApp},
  };
  const auto before = snapshot(install_);
  const auto parent_before = snapshot(dir_.path());
  for (const auto& c : cases) {
    std::string result = install(c.entries);
    if (c.error.empty()) {
      EXPECT_NE(result, "ok") << c.name;
    } else {
      EXPECT_EQ(result, c.error) << c.name;
    }
    EXPECT_EQ(snapshot(install_), before) << c.name;
    EXPECT_TRUE(leftovers(parent_).empty()) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/corlune-escaped")) << c.name;
    EXPECT_FALSE(fs::exists(dir_.path() / "escaped")) << c.name;
  }
}

TEST_F(UpdaterInstall, DamagedArchivesGiveTheReadersText) {
  const auto before = snapshot(install_);
  write_file(dir_.path() / "plain.bin", "this is not an archive at all, just text");
  EXPECT_EQ(install_file(dir_.path() / "plain.bin"), "Unrecognized archive format");
  make_tgz(dir_.path() / "full.tar.gz", app_entries("top", std::string(200000, 'z')));
  std::string whole = read_file(dir_.path() / "full.tar.gz");
  write_file(dir_.path() / "cut.tar.gz", whole.substr(0, whole.size() / 2));
  EXPECT_EQ(install_file(dir_.path() / "cut.tar.gz"), "truncated gzip input");
  EXPECT_EQ(snapshot(install_), before);
  EXPECT_TRUE(leftovers(parent_).empty());
}

// The install folder is the executable's own folder, and only when it holds
// the marker file; without one the SelfUpdater is not made at all, so the
// program neither checks nor installs.
TEST_F(UpdaterInstall, InstallFolderNeedsTheMarkerNextToTheExecutable) {
  const std::string kNoPath = "Failed to determine updater package extract path.";
  const fs::path bare = dir_.path() / "bare";
  fs::create_directories(bare);
  const fs::path marker_dir = dir_.path() / "marker-dir";
  fs::create_directories(marker_dir / ".corlune-app");
  const fs::path marker_link = dir_.path() / "marker-link";
  fs::create_directories(marker_link);
  fs::create_symlink(install_ / ".corlune-app", marker_link / ".corlune-app");
  fs::create_directories(install_ / "bin");
  const struct {
    const char* name;
    fs::path exe;
    bool ok;
  } cases[] = {
      {"folder with the marker", install_ / "corlune", true},
      {"folder without the marker", bare / "corlune", false},
      {"marker is a folder", marker_dir / "corlune", false},
      {"marker is a link", marker_link / "corlune", false},
      {"marker one level up", install_ / "bin" / "corlune", false},
      {"root folder", "/corlune", false},
      {"relative path", "corlune", false},
  };
  SelfUpdaterFacility facility;
  facility.settings = {{"endpoints", {"https://127.0.0.1/{{target}}"}}, {"pubkey", "k"}};
  facility.current_version = "0.4.28";
  for (const auto& c : cases) {
    auto target = find_install_target(c.exe);
    facility.exe = c.exe;
    auto updater = get_self_updater(facility);
    if (c.ok) {
      ASSERT_TRUE(target) << c.name;
      EXPECT_EQ(target.value().dir, c.exe.parent_path()) << c.name;
      EXPECT_EQ(target.value().exe_rel, "corlune") << c.name;
      EXPECT_TRUE(updater) << c.name;
    } else {
      EXPECT_EQ(target ? "ok" : target.error().display_text(), kNoPath) << c.name;
      EXPECT_EQ(updater ? "ok" : updater.error().display_text(), kNoPath) << c.name;
    }
  }
  // Settings and an unknown executable are reported first.
  facility.exe = bare / "corlune";
  facility.settings = nullptr;
  EXPECT_EQ(get_self_updater(facility).error().display_text(), "Updater does not have any endpoints set.");
  facility.settings = {{"endpoints", {"https://127.0.0.1/{{target}}"}}};
  facility.exe.clear();
  facility.exe_error = ENOENT;
  EXPECT_EQ(get_self_updater(facility).error().display_text(), "No such file or directory (os error 2)");
}

TEST_F(UpdaterInstall, ConcurrentInstallsAreSerialised) {
  fs::path a = dir_.path() / "a.tar.gz", b = dir_.path() / "b.tar.gz";
  std::vector<Entry> big;
  for (int i = 0; i < 200; ++i) big.push_back({"top/f" + std::to_string(i), 'f', 0644, std::string(5000, 'a')});
  auto ea = app_entries("top", "A", big);
  for (auto& e : big) e.content = std::string(5000, 'b');
  auto eb = app_entries("top", "B", big);
  make_tgz(a, ea);
  make_tgz(b, eb);
  std::string ra, rb;
  std::thread t1([&] { ra = install_file(a); });
  std::thread t2([&] { rb = install_file(b); });
  t1.join();
  t2.join();
  EXPECT_EQ(ra, "ok");
  EXPECT_EQ(rb, "ok");
  // Whichever came last, the folder holds exactly one whole version.
  const std::string tag = read_file(install_ / "VERSION");
  ASSERT_TRUE(tag == "A" || tag == "B");
  const std::string expected(5000, tag == "A" ? 'a' : 'b');
  for (int i = 0; i < 200; ++i) EXPECT_EQ(read_file(install_ / ("f" + std::to_string(i))), expected);
  EXPECT_TRUE(leftovers(parent_).empty());
}

TEST_F(UpdaterInstall, StartSweepRemovesOnlyStagingFoldersNoOneHolds) {
  auto t = target();
  // Left behind by a process that ended: unlocked, with files in it.
  const fs::path stale = parent_ / ".corlune-update-Ab12Cd";
  write_file(stale / "new" / "corlune", "half an install", 0755);
  // Held by a living Staging (this or another process).
  auto live = Staging::create(t);
  ASSERT_TRUE(live.ok());
  write_file(live.value().path() / "package.tar.gz", "downloading");
  // Not staging folders: kept whatever they hold.
  write_file(parent_ / "corlune-update-notes" / "x", "");
  write_file(parent_ / ".corlune-update-file", "a file, not a folder");

  EXPECT_EQ(remove_stale_staging(parent_), 1);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live.value().path() / "package.tar.gz"));
  EXPECT_TRUE(fs::exists(install_ / "VERSION"));
  EXPECT_TRUE(fs::exists(parent_ / "corlune-update-notes" / "x"));
  EXPECT_TRUE(fs::exists(parent_ / ".corlune-update-file"));
}

// A process that ended between the two renames of a swap left the installed
// version in its staging folder and nothing at the install path: that copy is
// never swept, the rest of its folder is. A folder whose swap was done goes.
TEST_F(UpdaterInstall, StartSweepKeepsAnInstalledVersionLeftAside) {
  const auto old = snapshot(install_);
  const fs::path mid_swap = parent_ / ".corlune-update-Mid123";
  fs::create_directories(mid_swap);
  fs::rename(install_, mid_swap / "current_app");
  write_file(mid_swap / "new" / "VERSION", "new");
  const fs::path swapped = parent_ / ".corlune-update-Done45";
  write_file(swapped / "current_app" / "VERSION", "older");

  EXPECT_EQ(remove_stale_staging(parent_), 1);
  EXPECT_FALSE(fs::exists(swapped));
  EXPECT_TRUE(snapshot(mid_swap / "current_app") == old);
  EXPECT_FALSE(fs::exists(mid_swap / "new"));
  EXPECT_EQ(remove_stale_staging(parent_), 0);
  EXPECT_TRUE(snapshot(mid_swap / "current_app") == old);
}

TEST_F(UpdaterInstall, StartSweepWaitsForARunningInstall) {
  const fs::path stale = parent_ / ".corlune-update-Zz99Yy";
  fs::create_directories(stale);
  // Another process installing holds the parent folder's lock: the sweep
  // leaves everything alone.
  int fd = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(remove_stale_staging(parent_), 0);
  EXPECT_TRUE(fs::exists(stale));
  ::close(fd);
  EXPECT_EQ(remove_stale_staging(parent_), 1);
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(UpdaterInstall, ReadOnlyFileSystemGivesTheOsText) {
  fs::path pkg = dir_.path() / "pkg.tar.gz";
  make_tgz(pkg, app_entries("top", "new"));
  const auto before = snapshot(install_);
  std::string out = in_mount_namespace([&]() -> std::string {
    if (mount(parent_.c_str(), parent_.c_str(), nullptr, MS_BIND, nullptr) != 0) return "SKIP";
    if (mount(nullptr, parent_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) return "SKIP";
    return install_file(pkg);
  });
  if (out == "SKIP") GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(out, "Read-only file system (os error 30)");
  EXPECT_EQ(snapshot(install_), before);
  EXPECT_TRUE(leftovers(parent_).empty());
}

TEST_F(UpdaterInstall, FullDiskFailsAndLeavesTheOldVersion) {
  // Random bytes do not compress: the package is small enough to reach the
  // disk, its contents are not.
  std::string noise;
  unsigned x = 12345;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) {
    x = x * 1103515245 + 12345;
    noise += static_cast<char>(x >> 16);
  }
  fs::path pkg = dir_.path() / "pkg.tar.gz";
  make_tgz(pkg, app_entries("top", "new", {{"top/big", 'f', 0644, noise}}));
  std::string out = in_mount_namespace([&]() -> std::string {
    // A small file system holding the install folder's parent.
    fs::path small = dir_.path() / "small";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0) return "SKIP";
    fs::copy(install_, small / "Corlune", fs::copy_options::recursive);
    auto t = find_install_target(small / "Corlune" / "corlune").value();
    std::string result;
    {
      auto staging = Staging::create(t);
      if (!staging) return staging.error().display_text();
      fs::path local_pkg = staging.value().path() / "p.tar.gz";
      fs::copy_file(pkg, local_pkg);
      auto s = install_package(local_pkg, t, staging.value());
      result = s ? "ok" : s.error().display_text();
    }
    bool intact = read_file(small / "Corlune" / "VERSION") == "old";
    return result + "|" + (intact ? "intact" : "changed") + "|" +
           (leftovers(small).empty() ? "clean" : "left");
  });
  if (out == "SKIP") GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(out, "No space left on device (os error 28)|intact|clean");
}

TEST_F(UpdaterInstall, UnwritableFoldersAreRefusedAsMove) {
  // Root passes every permission check; the installs run as nobody in a
  // child process.
  if (getuid() != 0) GTEST_SKIP() << "needs root to switch users";
  fs::path pkg = dir_.path() / "pkg.tar.gz";
  make_tgz(pkg, app_entries("top", "new"));
  chmod(dir_.path().c_str(), 0755);
  chmod(pkg.c_str(), 0644);
  auto as_nobody = [&] {
    return in_child([&] {
      return (setgid(65534) == 0 && setuid(65534) == 0) ? install_file(pkg) : std::string("SKIP");
    });
  };
  const auto before = snapshot(install_);
  // A parent the user may not write: no staging folder can be made.
  chmod(parent_.c_str(), 0755);
  EXPECT_EQ(as_nobody(), "Failed to move the new app into place");
  // A parent the user may write, an install folder (root's) it may not move.
  chmod(parent_.c_str(), 0777);
  EXPECT_EQ(as_nobody(), "Failed to move the new app into place");
  EXPECT_EQ(snapshot(install_), before);
  EXPECT_TRUE(leftovers(parent_).empty());
}

// A downloaded package in the staging folder is removed once unpacked, so
// the flush before the swap never writes it; a package anywhere else is
// the caller's and stays.
TEST_F(UpdaterInstall, PackageInStagingIsDroppedOnceUnpacked) {
  auto t = target();
  auto staging = Staging::create(t);
  ASSERT_TRUE(staging.ok());
  const fs::path outside = dir_.path() / "pkg.tar.gz";
  make_tgz(outside, app_entries("top", "one"));
  ASSERT_TRUE(install_package(outside, t, staging.value()).ok());
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(read_file(install_ / "VERSION"), "one");

  auto again = Staging::create(t);
  ASSERT_TRUE(again.ok());
  const fs::path inside = again.value().path() / "package.tar.gz";
  make_tgz(inside, app_entries("top", "two"));
  ASSERT_TRUE(install_package(inside, t, again.value()).ok());
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_EQ(read_file(install_ / "VERSION"), "two");
}

}  // namespace
