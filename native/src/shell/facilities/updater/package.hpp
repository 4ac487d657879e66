#pragma once

#include <filesystem>
#include <string_view>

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
// everything in it when the object goes.
class Staging {
 public:
  static Result<Staging> create(const InstallTarget& target);
  Staging(Staging&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  Staging& operator=(Staging&&) = delete;
  ~Staging();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Staging(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Unpacks a gzip-compressed tar into the existing folder `dest`, dropping the
// first path component of every entry. Refuses entries that would land
// outside `dest` (absolute paths, "..", links pointing out), device files,
// FIFOs and sockets; set-user/group-id and sticky bits are dropped.
Status extract_package(const std::filesystem::path& archive, const std::filesystem::path& dest);

// The unpacked folder must hold the executable (a regular ELF file with an
// execute bit) and the marker file.
Status check_unpacked(const std::filesystem::path& new_dir, const std::filesystem::path& exe_rel);

// Verified package -> unpacked into the staging folder -> swapped with the
// install folder. Installs are serialised within the process and, through a
// lock on the install folder's parent, between processes. On failure the
// install folder is as it was.
Status install_package(const std::filesystem::path& package, const InstallTarget& target,
                       const Staging& staging);

}  // namespace corlune::shell::updater
