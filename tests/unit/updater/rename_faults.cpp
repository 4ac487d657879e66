/*
 * Intercepts the linker-wrapped renameat and renameat2 calls so tests can make them fail on
 * demand. arm installs a list of errno values and resets the cursor. Each armed renameat call
 * consumes one entry: it fails with that errno, or passes through when the entry is 0. While
 * armed, renameat2 rejects only RENAME_EXCHANGE, with EINVAL.
 */
#include "rename_faults.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include <cstddef>
#include <utility>

extern "C" int __real_renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
extern "C" int __real_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                                unsigned flags);

namespace rename_faults {
namespace {
bool armed = false;
std::vector<int> errors;
std::size_t next = 0;
}  // namespace

void arm(std::vector<int> renameat_errors) {
  errors = std::move(renameat_errors);
  next = 0;
  armed = true;
}

void disarm() {
  armed = false;
  errors.clear();
  next = 0;
}

}  // namespace rename_faults

extern "C" int __wrap_renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  using namespace rename_faults;
  if (armed && next < errors.size()) {
    // With {0, EIO}, the first call passes, the second fails with EIO, and the third finds next ==
    // 2, past the list, and passes.
    if (int e = errors[next++]; e != 0) {
      errno = e;
      return -1;
    }
  }
  return __real_renameat(olddirfd, oldpath, newdirfd, newpath);
}

extern "C" int __wrap_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                                unsigned flags) {
  if (rename_faults::armed && (flags & RENAME_EXCHANGE) != 0) {
    errno = EINVAL;
    return -1;
  }
  return __real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}
