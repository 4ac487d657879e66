#pragma once

#include <sys/types.h>

#include <set>
#include <string_view>

namespace corlune::shell {

// The processes below `root` (children, their children...) whose name (the
// kernel's 15-byte command name) is `name`, read from /proc. Empty when
// /proc cannot be read.
std::set<pid_t> descendants_named(pid_t root, std::string_view name);

}  // namespace corlune::shell
