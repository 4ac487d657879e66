#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace corlune::shell {

// What the process was started as, recorded once, early. A restart executes
// this path again: after an update has replaced the program file,
// /proc/self/exe names the old, deleted file.
struct StartRecord {
  std::string exe_path;
  std::vector<std::string> argv;
  // Children that existed at start: helpers of the generation before a
  // restart, which this one must reap.
  std::vector<pid_t> inherited_children;
};

const StartRecord& start_record();

// Direct children of `parent`, from /proc.
std::vector<pid_t> child_processes(pid_t parent);

// Marks every descriptor above stderr close-on-exec and executes the
// recorded program. Gives the errno text when exec fails.
std::string exec_start_record(const StartRecord& record);

}  // namespace corlune::shell
