/*
 * Checks the restart support: the record of the running program's path and arguments, re-executing
 * that record in a forked child, reporting a failed exec as text, and listing the direct children
 * of a process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/core/restart.hpp"

namespace corlune::shell {
namespace {

TEST(StartRecord, NamesTheRealProgramFile) {
  const StartRecord& r = start_record();
  // The path is compared with /proc/self/exe after resolving links, and start_record returns the
  // same object on each call.
  EXPECT_EQ(r.exe_path, std::filesystem::canonical("/proc/self/exe").string());
  ASSERT_FALSE(r.argv.empty());
  EXPECT_EQ(&r, &start_record());  // recorded once
}

// The restart executes the recorded path with no descriptor of the old
// image left open: a descriptor opened without O_CLOEXEC must not survive.
TEST(Restart, ExecutesTheRecordedProgramWithoutLeakingDescriptors) {
  const std::string out = ::testing::TempDir() + "shell_restart_fds.txt";
  std::remove(out.c_str());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    // open returns the lowest free descriptor, so one below 3 means a standard stream was closed
    // and the check would prove nothing; exit status 90 marks that case.
    if (leaked < 3) _exit(90);
    StartRecord r;
    r.exe_path = "/bin/sh";
    // The shell lists its descriptors into the file, then exits 3 if the leaked number is still
    // open and 7 otherwise.
    r.argv = {"sh", "-c",
              "ls /proc/self/fd > '" + out + "'; [ -e /proc/self/fd/" + std::to_string(leaked) +
                  " ] && exit 3; exit 7"};
    std::string why = exec_start_record(r);
    // This line is reached only if the exec returned, and it gives 91.
    _exit(91);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7) << "3: the descriptor leaked into the new image";
  std::ifstream listing(out);
  std::string fd;
  int count = 0;
  while (listing >> fd) ++count;
  EXPECT_LE(count, 4);  // 0, 1, 2 and the one ls itself has open
}

TEST(Restart, ExecFailureIsReportedNotFatal) {
  StartRecord r;
  r.exe_path = "/nonexistent/program";
  r.argv = {"program"};
  // A failed exec returns the system's error text instead of ending the process, and an empty
  // record also yields a reason.
  EXPECT_EQ(exec_start_record(r), "No such file or directory");
  StartRecord empty;
  EXPECT_FALSE(exec_start_record(empty).empty());
}

TEST(ChildProcesses, ListsDirectChildrenOnly) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    pid_t grandchild = fork();
    if (grandchild == 0) {
      pause();
      _exit(0);
    }
    (void)!write(ready[1], &grandchild, sizeof grandchild);
    pause();
    _exit(0);
  }
  close(ready[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  auto kids = child_processes(getpid());
  EXPECT_NE(std::find(kids.begin(), kids.end(), child), kids.end());
  EXPECT_EQ(std::find(kids.begin(), kids.end(), grandchild), kids.end());
  kill(grandchild, SIGKILL);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
}

}  // namespace
}  // namespace corlune::shell
