#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "rename_faults.hpp"
#include "shell/facilities/updater/package.hpp"
#include "test_support.hpp"

namespace {
using namespace corlune::shell::updater;
using namespace updater_test;

// Installs where the file system has no exchange, so the two renames place
// the new version, and where those renames fail.
class SwapFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = dir_.path() / "inst";
    install_ = parent_ / "Corlune";
    make_tgz(pkg_, app_entries("top", "new"));
  }
  void TearDown() override { rename_faults::disarm(); }

  // An installed folder with version "old"; gives its snapshot.
  std::map<std::string, std::string> install_old() {
    fs::remove_all(parent_);
    write_file(install_ / "corlune", read_file("/bin/true") + "old", 0755);
    write_file(install_ / ".corlune-app", "");
    write_file(install_ / "VERSION", "old");
    write_file(install_ / "share" / "data.txt", "user-visible data of the old version");
    return snapshot(install_);
  }

  // Installs the package with renameat failing as `errors` says, then lets
  // the staging folder go; gives "ok" or the error text.
  std::string install_with(const std::vector<int>& errors) {
    auto t = find_install_target(install_ / "corlune").value();
    auto staging = Staging::create(t);
    if (!staging) return staging.error().display_text();
    rename_faults::arm(errors);
    auto s = install_package(pkg_, t, staging.value());
    rename_faults::disarm();
    return s ? "ok" : s.error().display_text();
  }

  static std::string version_at(const fs::path& dir) {
    return fs::exists(dir / "VERSION") ? read_file(dir / "VERSION") : std::string("-");
  }

  TempDir dir_;
  fs::path pkg_ = dir_.path() / "pkg.tar.gz";
  fs::path parent_;
  fs::path install_;
};

// When the new folder cannot be moved in and the old one cannot be moved
// back either, the old version is the only copy left: neither the staging
// folder going nor a later sweep may delete it.
TEST_F(SwapFaults, OldVersionOutlivesEveryCleanup) {
  const std::string kIo = "Input/output error (os error 5)";
  const struct {
    const char* name;
    std::vector<int> errors;  // aside, in, back
    std::string result;
    std::string at_install;
    bool old_kept_aside;
  } cases[] = {
      {"both renames go through", {0, 0}, "ok", "new", false},
      {"first rename refused", {EIO}, kIo, "old", false},
      {"second refused, put back", {0, EIO, 0}, kIo, "old", false},
      {"second refused, put back refused", {0, EIO, EIO}, kIo, "-", true},
      {"second refused for permission, put back refused", {0, EACCES, EIO},
       "Failed to move the new app into place", "-", true},
  };
  for (const auto& c : cases) {
    const auto old = install_old();
    EXPECT_EQ(install_with(c.errors), c.result) << c.name;
    EXPECT_EQ(version_at(install_), c.at_install) << c.name;
    if (!c.old_kept_aside) {
      EXPECT_TRUE(leftovers(parent_).empty()) << c.name;
      continue;
    }
    // The staging object is gone; the old version stays whole in its folder,
    // and so it does through sweeps (this program's or a neighbour's).
    auto left = leftovers(parent_);
    ASSERT_EQ(left.size(), 1u) << c.name;
    const fs::path aside = left[0] / "current_app";
    std::vector<fs::path> in_staging;
    for (const auto& e : fs::directory_iterator(left[0])) in_staging.push_back(e.path());
    EXPECT_EQ(in_staging, std::vector<fs::path>{aside}) << c.name;  // the new version went
    EXPECT_TRUE(snapshot(aside) == old) << c.name;
    EXPECT_EQ(remove_stale_staging(parent_), 0) << c.name;
    EXPECT_EQ(remove_stale_staging(parent_), 0) << c.name;
    EXPECT_TRUE(snapshot(aside) == old) << c.name;
  }
}

}  // namespace
