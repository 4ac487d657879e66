/*
 * Records, once per process, the resolved program path, the argument list from /proc/self/cmdline
 * and the pids of the children present at that moment. exec_start_record re-executes that record
 * after marking descriptors above 2 close-on-exec. start_record has to be called early for the
 * record to describe the program as it was started.
 */
#include "shell/core/restart.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corlune::shell {

namespace {

StartRecord capture() {
  StartRecord r;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto canonical = std::filesystem::weakly_canonical(exe, ec);
    // Uses the raw link target when canonicalising fails; if the link cannot be read at all,
    // exe_path stays empty and exec_start_record refuses to run.
    r.exe_path = ec ? exe.string() : canonical.string();
  }
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(cmdline, arg, '\0')) r.argv.push_back(arg);
  // An empty or unreadable cmdline gives an argv that holds only the path.
  if (r.argv.empty()) r.argv.push_back(r.exe_path);
  r.inherited_children = child_processes(getpid());
  return r;
}

}  // namespace

const StartRecord& start_record() {
  // A function-local static, so capture runs on the first call only, even when first calls are
  // concurrent.
  static const StartRecord record = capture();
  return record;
}

std::vector<pid_t> child_processes(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are process directories.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    // The name holds only digits at this point, so stol reads the pid.
    if (rest >> state >> ppid && ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::string exec_start_record(const StartRecord& record) {
  if (record.exe_path.empty()) return "the program's path was not recorded at start";
  // Descriptors opened by the toolkit must not leak into the new image.
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback for when close_range is refused: each descriptor from 3 to 65535 that is open gets
    // FD_CLOEXEC.
    for (int fd = 3; fd < 65536; ++fd) {
      int flags = fcntl(fd, F_GETFD);
      if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  std::vector<char*> argv;
  for (const auto& a : record.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // execv returns only on failure, so the next line reads errno for the reason.
  execv(record.exe_path.c_str(), argv.data());
  return std::strerror(errno);
}

}  // namespace corlune::shell
