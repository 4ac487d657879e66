/*
 * Reads every numeric /proc entry once to build a pid to parent-and-name snapshot, then indexes it
 * by parent. It walks down from root depth-first, collecting the descendants whose name matches. A
 * process whose stat cannot be read is left out of the snapshot, and so is everything below it.
 */
#include "shell/core/process_tree.hpp"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace corlune::shell {

namespace {

struct ProcessEntry {
  pid_t parent;
  std::string name;
};

// "pid (name) state ppid ...": the name may hold blanks and parentheses, so
// it runs to the last ')'.
bool read_stat(pid_t pid, ProcessEntry& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  long parent = 0;
  // The state is one character and the parent pid follows it: "12 (a) b) S 1 ..." gives the name
  // "a) b" and parent 1.
  if (!(rest >> state >> parent)) return false;
  out.parent = static_cast<pid_t>(parent);
  out.name = line.substr(open + 1, close - open - 1);
  return true;
}

}  // namespace

std::set<pid_t> descendants_named(pid_t root, std::string_view name) {
  std::map<pid_t, ProcessEntry> all;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      // Skips non-numeric entries such as "self", as well as zero and negative numbers.
      if (end == e->d_name || *end != '\0' || pid <= 0) continue;
      ProcessEntry entry;
      if (read_stat(static_cast<pid_t>(pid), entry)) all.emplace(static_cast<pid_t>(pid), entry);
    }
    ::closedir(proc);
  }
  std::multimap<pid_t, pid_t> children;
  // The walk starts from root's children, so root itself is never among the results.
  for (const auto& [pid, entry] : all) children.emplace(entry.parent, pid);
  std::set<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(p);
    for (auto it = from; it != to; ++it) {
      todo.push_back(it->second);
      // Every pid in children came from all, so at() finds it.
      if (all.at(it->second).name == name) found.insert(it->second);
    }
  }
  return found;
}

}  // namespace corlune::shell
