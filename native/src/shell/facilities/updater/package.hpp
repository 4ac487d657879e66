#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "shell/facilities/updater/error.hpp"

namespace corlune::shell::updater {

// Every package carries this file at the top of the application's folder;
// only a folder holding it is ever replaced.
inline constexpr std::string_view kMarkerFile = ".corlune-app";

// Prefix of the staging folders made beside the install folder.
inline constexpr std::string_view kStagingPrefix = ".corlune-update-";

struct InstallTarget {
  std::filesystem::path dir;      // the folder the install replaces
  std::filesystem::path exe_rel;  // the executable, relative to `dir`
};

// From the running executable's (canonical) path: its folder, which must
// carry the marker file and must not be the root folder.
Result<InstallTarget> find_install_target(const std::filesystem::path& exe);

// A folder beside the install folder (same file system), removed with
// everything in it when the object goes, but for an installed version that a
// failed swap could not put back (see swap_folders): that one stays in it.
// It is locked (flock) for as long as the object lives, which tells a live
// folder from one a process left behind.
class Staging {
 public:
  static Result<Staging> create(const InstallTarget& target);
  Staging(Staging&& other) noexcept
      : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {
    other.path_.clear();
  }
  Staging& operator=(Staging&&) = delete;
  ~Staging();
  const std::filesystem::path& path() const { return path_; }

 private:
  Staging(std::filesystem::path p, int lock_fd) : path_(std::move(p)), lock_fd_(lock_fd) {}
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// Removes the staging folders in `parent` that no living Staging holds (left
// by a process that ended or restarted before it could). An installed version
// that never got back to its place stays, with its folder. Skips the whole
// sweep while an install holds the folder lock of `parent`. Gives how many
// folders went.
int remove_stale_staging(const std::filesystem::path& parent);

// Unpacks a gzip-compressed tar into the existing folder `dest`, dropping the
// first path component of every entry. Refuses entries that would land
// outside `dest` (absolute paths, "..", links pointing out), device files,
// FIFOs and sockets; set-user/group-id and sticky bits are dropped.
Status extract_package(const std::filesystem::path& archive, const std::filesystem::path& dest);

// The unpacked folder must hold the marker file and the executable: a
// regular file (no link) with an execute bit, ELF of the running program's
// word size, byte order and processor, and of type executable or
// position-independent executable (ET_EXEC, ET_DYN).
Status check_unpacked(const std::filesystem::path& new_dir, const std::filesystem::path& exe_rel);

// An install refused because the program is about to restart.
inline constexpr const char* kRestarting =
    "The application is restarting; the update was not installed";

// What an install asks right before it swaps, under the swap lock.
struct SwapGuard {
  // A restart follows this install: once it has swapped, no other swap of
  // the same folder starts, so what restarts is what it installed.
  bool restart_follows = false;
  // A restart asked for elsewhere (empty: none can be).
  std::function<bool()> restart_requested;
};

// No swap of `install_dir` starts from now on; one in progress is waited for.
void stop_swaps(const std::filesystem::path& install_dir);

enum class SwapStrategy {
  exchange,     // renameat2(RENAME_EXCHANGE), two_renames where the file system lacks it
  two_renames,  // install -> aside, fresh -> install; rolled back when the second fails
};

// Puts `fresh` at `install`. The old folder ends at `fresh` (exchange) or at
// `aside` (two renames); on failure `install` holds the old folder, unless
// the rename back failed too: then it stays at `aside`. All three lie on one
// file system.
Status swap_folders(const std::filesystem::path& fresh, const std::filesystem::path& install,
                    const std::filesystem::path& aside, SwapStrategy strategy);

// Verified package -> unpacked into the staging folder -> swapped with the
// install folder. Installs are serialised within the process and, through a
// lock on the install folder's parent, between processes. On failure the
// install folder is as it was, or, when it could not be put back, kept whole
// in the staging folder. A package inside the staging folder is
// removed once unpacked. Group and other write permission is removed from
// everything unpacked.
Status install_package(const std::filesystem::path& package, const InstallTarget& target,
                       const Staging& staging, const SwapGuard& guard = {});

}  // namespace corlune::shell::updater
