#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/api/oneshot.hpp"
#include "shell/core/worker_pool.hpp"

namespace corlune::shell {
namespace {

using namespace std::chrono_literals;

// A task that blocks until a later task runs must not starve it: two
// concurrent installs each wait on the network for minutes.
TEST(WorkerPool, BlockedTaskDoesNotStarveLaterTasks) {
  WorkerPool pool;
  auto [tx, rx] = one_shot_channel<int>();
  auto rx_slot = std::make_shared<OneShotReceiver<int>>(std::move(rx));
  std::atomic<bool> first_saw_value{false};
  TaskHandle first = pool.spawn([&, rx_slot] {
    bool timed_out = false;
    first_saw_value = rx_slot->recv_for(5s, &timed_out).has_value();
  });
  auto tx_slot = std::make_shared<OneShotSender<int>>(std::move(tx));
  TaskHandle second = pool.spawn([tx_slot] { tx_slot->send(1); });
  second.wait();
  first.wait();
  EXPECT_TRUE(first_saw_value);
}

TEST(WorkerPool, HandleReportsCompletionAndDroppingItKeepsTheTask) {
  WorkerPool pool;
  std::atomic<int> ran{0};
  auto [tx, rx] = one_shot_channel<int>();
  auto slot = std::make_shared<OneShotSender<int>>(std::move(tx));
  { (void)pool.spawn([&, slot] { ++ran; slot->send(1); }); }  // handle dropped at once
  EXPECT_TRUE(rx.recv().has_value());
  TaskHandle h = pool.spawn([&] { ++ran; });
  h.wait();
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(ran.load(), 2);
}

TEST(WorkerPool, ThrowingTaskFinishesAndPoolGoesOn) {
  WorkerPool pool;
  TaskHandle bad = pool.spawn([] { throw std::runtime_error("boom"); });
  bad.wait();
  std::atomic<bool> ok{false};
  pool.spawn([&] { ok = true; }).wait();
  EXPECT_TRUE(ok);
}

TEST(WorkerPool, IdleWorkersEnd) {
  WorkerPool pool(20ms);
  pool.spawn([] {}).wait();
  for (int i = 0; i < 100 && pool.worker_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.worker_count(), 0);
}

// From the moment it is called, every thread start in this process fails
// with EAGAIN, as when the system is out of threads. A seccomp filter refuses
// clone3 and a clone that makes a thread, so no earlier state of the process
// (such as thread stacks the C library keeps for reuse) lets one through.
bool refuse_new_threads() {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif
  // Both architectures are little-endian: the low half of the first
  // argument (clone's flags) is at the argument's own offset.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs `body` in a child process; `body` calls its argument at the point
// from which no thread may start. Returns the child's exit status: 0 when
// all its checks held, else the number of the first failed check.
int with_no_room_for_threads(const std::function<int(const std::function<void()>&)>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    auto limit = [] {
      if (!refuse_new_threads()) _exit(90);
      // The filter holds: a plain thread cannot start either.
      try {
        std::thread([] {}).join();
        _exit(91);
      } catch (const std::system_error&) {
      }
    };
    _exit(body(limit));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(WorkerPool, SpawnWithoutThreadsNeverThrows) {
  // No worker alive: the task is dropped unrun, its captures released, the
  // count undone and the handle says so.
  EXPECT_EQ(with_no_room_for_threads([](const std::function<void()>& limit) {
              WorkerPool pool;
              auto captured = std::make_shared<int>(0);
              limit();
              TaskHandle h;
              try {
                h = pool.spawn([captured] { *captured = 1; });
              } catch (...) {
                return 1;
              }
              if (!h.failed()) return 2;
              if (pool.worker_count() != 0) return 3;
              h.wait();  // returns at once
              if (captured.use_count() != 1 || *captured != 0) return 4;
              return 0;
            }),
            0);
  // A worker alive: the task stays queued and runs once that worker is free.
  EXPECT_EQ(with_no_room_for_threads([](const std::function<void()>& limit) {
              WorkerPool pool;
              std::atomic<bool> started{false}, release{false}, ran{false};
              TaskHandle busy = pool.spawn([&] {
                started = true;
                while (!release) std::this_thread::sleep_for(1ms);
              });
              while (!started) std::this_thread::sleep_for(1ms);
              limit();
              TaskHandle queued;
              try {
                queued = pool.spawn([&] { ran = true; });
              } catch (...) {
                return 1;
              }
              if (queued.failed()) return 2;
              if (pool.worker_count() != 1) return 3;
              release = true;
              queued.wait();
              if (!ran) return 4;
              return 0;
            }),
            0);
}

// A task that ends with an exception rejects the call it settles with the
// exception's text; a call it settled before that keeps its answer.
TEST(WorkerPool, ThrowingTaskRejectsTheCallItSettles) {
  struct Case {
    const char* what;
    std::function<void(const CallResolver&)> body;
    std::string answer;  // "resolved: <value>" or "rejected: <text>"
  };
  const Case cases[] = {
      {"standard exception", [](const CallResolver&) { throw std::runtime_error("disk full"); },
       "rejected: disk full"},
      {"out of memory", [](const CallResolver&) { throw std::bad_alloc(); },
       "rejected: std::bad_alloc"},
      {"anything else", [](const CallResolver&) { throw 7; }, "rejected: unknown exception"},
      {"settled first",
       [](const CallResolver& r) {
         r.resolve(1);
         throw std::runtime_error("late");
       },
       "resolved: 1"},
  };
  WorkerPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = std::make_shared<std::string>();
    CallResolver resolver([answer](Json v) { *answer = "resolved: " + v.dump(); },
                          [answer](std::string e) { *answer = "rejected: " + e; });
    ::testing::internal::CaptureStderr();
    pool.spawn([resolver, body = c.body] { body(resolver); }, resolver).wait();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(*answer, c.answer);
    EXPECT_NE(err.find("[shell] task ended with an exception"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace corlune::shell
