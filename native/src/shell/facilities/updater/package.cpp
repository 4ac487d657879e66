#include "shell/facilities/updater/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corlune::shell::updater {
namespace fs = std::filesystem;
namespace {

constexpr const char* kNoApplication = "The update package does not contain the application";
constexpr const char* kNotForThisMachine =
    "The update package does not contain an application for this machine";
// Where the two-rename swap puts the installed folder, inside the staging folder.
constexpr const char* kAsideName = "current_app";

// A refused permission while placing the new version reads as the ordinary
// "could not move" failure; any other OS error is passed on as it is.
UpdaterError placement_error(int err) {
  if (err == EACCES || err == EPERM) return UpdaterError(kMoveIntoPlaceFailed);
  return UpdaterError(os_error_text(err));
}

std::vector<std::string> split_path(std::string_view p) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view c = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (!c.empty() && c != ".") parts.emplace_back(c);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

// The entry path without its first component, or an error for paths that
// could leave the unpack folder. An empty result is the top folder itself.
Result<std::string> strip_entry_path(const char* raw) {
  if (!raw) return UpdaterError("Refusing to unpack an entry without a readable path");
  std::string_view p(raw);
  if (!p.empty() && p.front() == '/') {
    return UpdaterError("Refusing to unpack `" + echo_input(p) + "`: absolute path");
  }
  auto parts = split_path(p);
  for (const auto& c : parts) {
    if (c == "..") return UpdaterError("Refusing to unpack `" + echo_input(p) + "`: path contains '..'");
  }
  return parts.size() <= 1 ? std::string() : join(parts, 1);
}

// A symlink at `entry` (already stripped) pointing at `target` must resolve
// inside the unpack folder.
bool symlink_stays_inside(const std::string& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto where = split_path(entry);
  where.pop_back();  // the link's own name
  for (const auto& c : split_path(target)) {
    if (c == "..") {
      if (where.empty()) return false;
      where.pop_back();
    } else {
      where.push_back(c);
    }
  }
  return true;
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a, const char* fallback) {
  const char* s = archive_error_string(a);
  return s ? std::string(s) : std::string(fallback);
}

// Links that each look inside on their own can still lead out together
// ("a -> ." then "b -> a/.."), so every link of the unpacked tree is resolved
// once more on disk.
Status check_links_inside(const fs::path& dest) {
  std::error_code ec;
  const fs::path root = fs::canonical(dest, ec);
  if (ec) return UpdaterError(os_error_text(ec.value()));
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec) break;
    auto rel = resolved.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") {
      return UpdaterError("Refusing to unpack `" + echo_input(it->path().lexically_relative(root).string()) +
                          "`: symbolic link pointing outside the package");
    }
  }
  if (ec) return UpdaterError(os_error_text(ec.value()));
  return Done{};
}

// Disk-side failures carry an errno: give the OS text, which pages know
// ("os error 30"); otherwise libarchive's own text.
std::string write_error(archive* a, const char* fallback) {
  int e = archive_errno(a);
  if (e > 0) return os_error_text(e);
  return archive_text(a, fallback);
}

std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

// A folder held open: its descriptor (for the *at calls, syncfs or a lock)
// closes with the object. A lock is an exclusive flock, held until the
// descriptor closes; `try_once` gives up at once when someone else holds it.
// error() is the errno of the open or of the lock that failed.
class OpenFolder {
 public:
  enum class Lock { none, wait, try_once };
  explicit OpenFolder(const fs::path& dir, Lock lock = Lock::none)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), err_(fd_ < 0 ? errno : 0) {
    if (fd_ < 0 || lock == Lock::none) return;
    while (::flock(fd_, LOCK_EX | (lock == Lock::wait ? 0 : LOCK_NB)) != 0) {
      if (errno != EINTR) {
        err_ = errno;
        break;
      }
    }
  }
  ~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  int get() const { return fd_; }
  int error() const { return err_; }
  // Hands the descriptor over; a lock stays until it is closed.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  int err_;
};

Status sync_folder(const fs::path& dir) {
  OpenFolder folder(dir);
  if (folder.error() != 0) return UpdaterError(os_error_text(folder.error()));
  if (::syncfs(folder.get()) != 0) return UpdaterError(os_error_text(errno));
  return Done{};
}

// The ELF identification that decides whether this machine runs a program:
// word size, byte order and processor (e_machine, in the file's byte order).
struct ElfKind {
  unsigned char word_size;
  unsigned char byte_order;
  unsigned char machine[2];
  bool operator==(const ElfKind&) const = default;
};

// What the ELF header says of a file: its kind, and its type (e_type: an
// executable, a position-independent executable, an object file, a core
// file...), read in the file's byte order.
struct ElfHeader {
  ElfKind kind;
  std::uint16_t type;
};

std::optional<ElfHeader> read_elf_header(int fd) {
  unsigned char header[20];  // e_ident, e_type, e_machine: alike in both classes
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  if (std::memcmp(header, ELFMAG, SELFMAG) != 0) return std::nullopt;
  const std::uint16_t type = header[EI_DATA] == ELFDATA2MSB ? (header[16] << 8) | header[17]
                                                             : header[16] | (header[17] << 8);
  return ElfHeader{{header[EI_CLASS], header[EI_DATA], {header[18], header[19]}}, type};
}

// The running program's kind, read once.
const Result<ElfKind>& running_elf_kind() {
  static const Result<ElfKind> kind = []() -> Result<ElfKind> {
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return UpdaterError(os_error_text(errno));
    auto h = read_elf_header(fd);
    ::close(fd);
    if (!h) return UpdaterError("The running program is not an ELF file");
    return h->kind;
  }();
  return kind;
}

// Swaps stop for good, per install folder, once a restart is on its way:
// what restarts is what stands in the folder at that moment. The lock is
// held only around the last check and the swap itself.
std::mutex& swap_mutex() {
  static std::mutex m;
  return m;
}
std::set<fs::path>& stopped_folders() {
  static std::set<fs::path> folders;
  return folders;
}

// The installed folder set aside by a swap still carries the marker when it
// never got back to its place (the way back failed, or the process ended
// between the two renames): then it is the only copy of the program. When
// the folder cannot be looked at, it counts as such.
bool holds_displaced_version(const fs::path& staging) {
  struct stat st {};
  if (::lstat((staging / kAsideName / kMarkerFile).c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// Removes a staging folder, or, while it holds the only copy of the program,
// everything in it but that copy. True when the folder went.
bool clear_staging(const fs::path& path) {
  std::error_code ec;
  if (!holds_displaced_version(path)) return fs::remove_all(path, ec) > 0 && !ec;
  std::vector<fs::path> rest;
  for (fs::directory_iterator it(path, ec); !ec && it != fs::end(it); it.increment(ec)) {
    if (it->path().filename() != kAsideName) rest.push_back(it->path());
  }
  for (const auto& p : rest) fs::remove_all(p, ec);
  return false;
}

}  // namespace

Result<InstallTarget> find_install_target(const fs::path& exe) {
  const UpdaterError no_path("Failed to determine updater package extract path.");
  if (!exe.is_absolute() || !exe.has_parent_path()) return no_path;
  const fs::path dir = exe.parent_path();
  if (dir.empty() || dir == dir.root_path()) return no_path;
  struct stat st {};
  if (::lstat((dir / kMarkerFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return no_path;
  return InstallTarget{dir, exe.lexically_relative(dir)};
}

Result<Staging> Staging::create(const InstallTarget& target) {
  // Under the folder lock of the parent, so a sweep never sees the folder
  // made and not yet locked.
  const fs::path parent = target.dir.parent_path();
  OpenFolder parent_lock(parent, OpenFolder::Lock::wait);
  if (parent_lock.error() != 0) return placement_error(parent_lock.error());
  std::string tmpl = (parent / (std::string(kStagingPrefix) + "XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return placement_error(errno);
  fs::path made(buf.data());
  OpenFolder own(made, OpenFolder::Lock::try_once);
  if (own.error() != 0) {
    std::error_code ec;
    fs::remove_all(made, ec);
    return placement_error(own.error());
  }
  return Staging(std::move(made), own.release());
}

Staging::~Staging() {
  if (!path_.empty()) clear_staging(path_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

int remove_stale_staging(const fs::path& parent) {
  OpenFolder parent_lock(parent, OpenFolder::Lock::try_once);
  if (parent_lock.error() != 0) return 0;  // an install runs now; next start
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return 0;
  std::vector<fs::path> candidates;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kStagingPrefix, 0) != 0) continue;
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    candidates.push_back(entry.path());
  }
  int removed = 0;
  for (const auto& path : candidates) {
    OpenFolder held(path, OpenFolder::Lock::try_once);
    if (held.error() != 0) continue;  // a living Staging of some process
    if (clear_staging(path)) ++removed;
  }
  return removed;
}

Status extract_package(const fs::path& archive_path, const fs::path& dest) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return UpdaterError("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // No owner restore; SECURE_* refuse writing through symlinks and "..".
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return UpdaterError(archive_text(in.get(), "the package could not be opened"));
  }
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return UpdaterError(archive_text(in.get(), "the package is damaged"));
    const char* raw = archive_entry_pathname(entry);
    auto rel = strip_entry_path(raw);
    if (!rel) return rel.error();
    const std::string& stripped = rel.value();
    if (stripped.empty()) {
      archive_read_data_skip(in.get());
      continue;
    }
    if (const char* link = archive_entry_hardlink(entry)) {
      auto target = strip_entry_path(link);
      if (!target) return target.error();
      if (target.value().empty()) {
        return UpdaterError("Refusing to unpack `" + echo_input(raw) + "`: link outside the package");
      }
      archive_entry_set_hardlink(entry, (dest / target.value()).c_str());
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
          break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(entry);
          if (!target || !symlink_stays_inside(stripped, target)) {
            return UpdaterError("Refusing to unpack `" + echo_input(raw) +
                                "`: symbolic link pointing outside the package");
          }
          break;
        }
        default:
          return UpdaterError("Refusing to unpack `" + echo_input(raw) +
                              "`: device files, FIFOs and sockets are not allowed");
      }
    }
    archive_entry_set_pathname(entry, (dest / stripped).c_str());
    // Nothing installed is writable by group or others.
    mode_t perm = archive_entry_perm(entry) & 0755;
    if (archive_entry_filetype(entry) == AE_IFDIR) perm |= 0700;  // keep it removable
    archive_entry_set_perm(entry, perm);
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return UpdaterError(write_error(out.get(), "an entry could not be unpacked"));
    }
    if (archive_entry_size(entry) > 0) {
      const void* block;
      size_t size;
      la_int64_t offset;
      while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        // A failed write is only a warning to libarchive, which would then
        // leave a hole in the file; here it ends the install.
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return UpdaterError(write_error(out.get(), "an entry could not be written"));
        }
      }
      if (r != ARCHIVE_EOF) return UpdaterError(archive_text(in.get(), "the package is damaged"));
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return UpdaterError(write_error(out.get(), "an entry could not be finished"));
    }
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return UpdaterError(archive_text(out.get(), "the unpacked files could not be finished"));
  }
  return check_links_inside(dest);
}

Status check_unpacked(const fs::path& new_dir, const fs::path& exe_rel) {
  struct stat st {};
  if (::lstat((new_dir / kMarkerFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return UpdaterError(kNoApplication);
  }
  // The program itself, never a link to it: the install folder is found from
  // the running program's resolved path.
  int fd = ::open((new_dir / exe_rel).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return UpdaterError(kNoApplication);
  std::optional<ElfHeader> elf;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) elf = read_elf_header(fd);
  ::close(fd);
  if (!elf) return UpdaterError(kNoApplication);
  const auto& running = running_elf_kind();
  if (!running) return running.error();
  if (!(elf->kind == running.value())) return UpdaterError(kNotForThisMachine);
  // Only a program can be started: an object file or a core file for this
  // machine is no application.
  if (elf->type != ET_EXEC && elf->type != ET_DYN) return UpdaterError(kNoApplication);
  return Done{};
}

void stop_swaps(const fs::path& install_dir) {
  std::lock_guard<std::mutex> lock(swap_mutex());
  stopped_folders().insert(install_dir.lexically_normal());
}

Status swap_folders(const fs::path& fresh, const fs::path& install, const fs::path& aside,
                    SwapStrategy strategy) {
  if (strategy == SwapStrategy::exchange) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) == 0) {
      return Done{};
    }
    const int e = errno;
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return placement_error(e);
  }
  // Two renames: the old folder aside, the new one in. Between them nothing
  // stands at the install path, so all they need is ready first (folders
  // open, names made) and nothing else runs between the two calls.
  const OpenFolder install_parent(install.parent_path()), fresh_parent(fresh.parent_path()),
      aside_parent(aside.parent_path());
  for (const OpenFolder* d : {&install_parent, &fresh_parent, &aside_parent}) {
    if (d->error() != 0) return placement_error(d->error());
  }
  const std::string install_name = install.filename(), fresh_name = fresh.filename(),
                    aside_name = aside.filename();
  if (::renameat(install_parent.get(), install_name.c_str(), aside_parent.get(),
                 aside_name.c_str()) != 0) {
    return placement_error(errno);
  }
  if (::renameat(fresh_parent.get(), fresh_name.c_str(), install_parent.get(),
                 install_name.c_str()) != 0) {
    const int e = errno;
    ::renameat(aside_parent.get(), aside_name.c_str(), install_parent.get(), install_name.c_str());
    return placement_error(e);
  }
  return Done{};
}

Status install_package(const fs::path& package, const InstallTarget& target,
                       const Staging& staging, const SwapGuard& guard) {
  std::lock_guard<std::mutex> in_process(install_mutex());
  OpenFolder between_processes(target.dir.parent_path(), OpenFolder::Lock::wait);
  if (between_processes.error() != 0) return placement_error(between_processes.error());
  const fs::path dir = target.dir.lexically_normal();
  auto restarting = [&] {  // under swap_mutex()
    return stopped_folders().count(dir) != 0 || (guard.restart_requested && guard.restart_requested());
  };
  {
    std::lock_guard<std::mutex> lock(swap_mutex());
    if (restarting()) return UpdaterError(kRestarting);
  }

  const fs::path fresh = staging.path() / "new";
  if (::mkdir(fresh.c_str(), 0755) != 0) return placement_error(errno);
  if (auto s = extract_package(package, fresh); !s) return s;
  if (auto s = check_unpacked(fresh, target.exe_rel); !s) return s;
  // A package downloaded into the staging folder is spent: removed before
  // the flush, its bytes never have to reach the disk.
  if (package.parent_path() == staging.path()) ::unlink(package.c_str());
  // The new files reach the disk before they become the installed version.
  if (auto s = sync_folder(fresh); !s) return s;
  {
    std::lock_guard<std::mutex> lock(swap_mutex());
    if (restarting()) return UpdaterError(kRestarting);
    const fs::path aside = staging.path() / kAsideName;
    if (auto s = swap_folders(fresh, target.dir, aside, SwapStrategy::exchange); !s) return s;
    // The old version set aside is spent once the new one stands: without
    // its marker no cleanup takes it for a copy that never got back.
    ::unlink((aside / kMarkerFile).c_str());
    if (guard.restart_follows) stopped_folders().insert(dir);
  }
  sync_folder(target.dir.parent_path());
  return Done{};
}

}  // namespace corlune::shell::updater
