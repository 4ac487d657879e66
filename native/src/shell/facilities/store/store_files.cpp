/*
 * Turns page-given store names into paths that stay inside the data folder, and reads and replaces
 * store files with POSIX calls. resolve_store_path first refuses names by their text. It then
 * resolves the data folder and walks the name segment by segment through follow_links, accepting
 * the result only if is_within finds it strictly below that folder. write_file_atomically first
 * makes any missing folders with make_folders, then writes a temp file beside the target and
 * renames it over the target.
 */
#include "shell/facilities/store/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace corlune::shell::facilities {

namespace fs = std::filesystem;

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {

// Compares path elements, not text, so "/data/app2" is not within "/data/app" because the element
// "app2" differs from "app".
bool is_within(const fs::path& base, const fs::path& p) {
  auto b = base.begin();
  auto q = p.begin();
  for (; b != base.end(); ++b, ++q) {
    if (q == p.end() || *b != *q) return false;
  }
  return q != p.end();  // strictly inside: the folder itself names no store
}

// Empty segments are kept: "a//b/" gives "a", "", "b", "". A trailing empty segment is how a name
// ending in a slash is detected.
std::vector<std::string_view> split_segments(std::string_view name) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    out.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                     : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Resolves `rel` below `base` (itself already resolved), following every
// symbolic link on the way, dangling ones included, so that a link cannot
// carry a write or a later read out of the folder.
std::optional<fs::path> follow_links(const fs::path& base, std::string_view rel, std::string& why) {
  std::vector<std::string> todo;
  for (auto s : split_segments(rel)) todo.emplace_back(s);
  std::reverse(todo.begin(), todo.end());  // back() is the next segment
  fs::path cur = base;
  // Counts the links followed over the whole walk; passing 40 is reported as ELOOP, which also
  // ends a link that points at itself.
  int hops = 0;
  while (!todo.empty()) {
    std::string seg = std::move(todo.back());
    todo.pop_back();
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {  // only link targets get here; `cur` holds no links
      cur = cur.parent_path();
      continue;
    }
    const fs::path next = cur / seg;
    std::error_code ec;
    // symlink_status does not follow the final link, and a missing entry gives a non-link status,
    // so a missing segment is simply appended.
    const auto st = fs::symlink_status(next, ec);
    if (!fs::is_symlink(st)) {
      cur = next;
      continue;
    }
    if (++hops > 40) {
      why = os_error_text(ELOOP);
      return std::nullopt;
    }
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) {
      why = os_error_text(ec.value());
      return std::nullopt;
    }
    // An absolute target restarts at the root. A relative one continues from cur, the link's
    // folder, since cur was never advanced onto the link.
    if (target.is_absolute()) cur = "/";
    const std::string target_text = target.string();
    std::vector<std::string> parts;
    for (auto s : split_segments(target_text)) parts.emplace_back(s);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
  }
  return cur;
}

// mkdir -p with mode 0700 for the folders we make; existing ones are left
// as they are.
std::optional<std::string> make_folders(const fs::path& dir) {
  std::error_code ec;
  // Recursion stops at an empty path or the first existing folder; the missing folders are then
  // made top down as the calls return.
  if (dir.empty() || fs::is_directory(dir, ec)) return std::nullopt;
  if (auto err = make_folders(dir.parent_path())) return err;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return "failed to create folder " + dir.string() + ": " + os_error_text(errno);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> resolve_store_path(const fs::path& data_dir, std::string_view name,
                                           std::string& error) {
  // The name is cut at the first NUL, so the error text never carries a NUL byte.
  const std::string shown(name.substr(0, name.find('\0')));
  auto refuse = [&](const std::string& why) -> std::optional<fs::path> {
    error = "store path `" + shown + "` is not allowed: " + why;
    return std::nullopt;
  };
  if (name.empty()) return refuse("it is empty");
  if (name.find('\0') != std::string_view::npos) return refuse("it contains a NUL character");
  if (name.front() == '/') return refuse("absolute paths are not allowed");
  const auto segments = split_segments(name);
  // Only the name's text is checked here; a ".." from a link target is handled by follow_links and
  // caught by is_within.
  if (std::any_of(segments.begin(), segments.end(), [](auto s) { return s == ".."; })) {
    return refuse("`..` segments are not allowed");
  }
  // A name ending in "/" or "/.", or equal to ".", names a folder.
  if (segments.back().empty() || segments.back() == ".") return refuse("it names no file");

  std::error_code ec;
  fs::path base = fs::weakly_canonical(data_dir, ec);
  if (ec) return refuse("the data folder cannot be resolved: " + os_error_text(ec.value()));
  // A trailing separator would leave an empty last element in base, and is_within would then fail
  // for every name.
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();  // "dir/"
  std::string why;
  const auto real = follow_links(base, name, why);
  if (!real) return refuse(why);
  if (!is_within(base, *real)) return refuse("it leaves the application data folder");
  return real;
}

FileRead read_store_file(const fs::path& path) {
  FileRead r;
  // O_NONBLOCK keeps a FIFO planted under the name from hanging the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      r.status = FileRead::Status::missing;
    } else {
      r.error = os_error_text(errno);
    }
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.error = os_error_text(errno);
    ::close(fd);
    return r;
  }
  // fstat on the open descriptor checks the very file that is then read; directories, devices and
  // FIFOs are refused.
  if (!S_ISREG(st.st_mode)) {
    r.error = "not a regular file";
    ::close(fd);
    return r;
  }
  std::string bytes;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = os_error_text(errno);
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  r.status = FileRead::Status::ok;
  r.bytes = std::move(bytes);
  return r;
}

std::optional<std::string> write_file_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path dir = path.parent_path();
  if (auto err = make_folders(dir)) return err;

  // The temp file is the file name with a leading dot and six characters filled in by mkostemp.
  // Because it sits in the same folder, rename can replace the target in one step.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return "failed to create a temporary file in " + dir.string() + ": " + os_error_text(errno);

  // Closes the descriptor only while it is open (fd is -1 after the close) and always unlinks the
  // temp file.
  auto fail = [&](const std::string& what, int err) -> std::optional<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return "failed to " + what + " " + path.string() + ": " + os_error_text(err);
  };

  size_t done = 0;
  while (done < bytes.size()) {
    // write may store fewer bytes than asked; the loop resumes at done.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // Syncing before the rename gets the data to disk before the name points at it.
  if (::fsync(fd) != 0) return fail("sync", errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("write", errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail("replace", errno);

  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is ignored, because the file has already been replaced.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

}  // namespace corlune::shell::facilities
