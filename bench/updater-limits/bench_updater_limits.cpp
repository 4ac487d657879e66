// One update check against whatever the loopback server answers on
// /hostile, for bench/updater-limits/run.sh:
//   bench_updater_limits <server-base> <exe-in-install-folder>
// A first check against /idle (204) loads TLS and the rest; the process's
// size after it is "idle". Prints the peak resident size above idle (MiB),
// the check's wall time (s) and the start of its answer. A watchdog ends
// the run once it grows 2 GiB above idle, so an unbounded reader cannot take
// the machine with it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "shell/facilities/updater/self_updater.hpp"

namespace upd = corlune::shell::updater;

namespace {

constexpr long kCeilingKb = 2L * 1024 * 1024;

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

std::string check(const std::string& endpoint, const std::string& exe) {
  upd::SelfUpdaterFacility f;
  f.settings = {{"endpoints", {endpoint}}, {"pubkey", ""}};
  f.current_version = "0.4.28";
  f.exe = exe;
  auto u = upd::get_self_updater(f);
  if (!u) return "error: " + u.error().display_text();
  auto r = u.value().check_for_release();
  if (!r) return "error: " + r.error().display_text();
  return r.value() ? "update " + r.value()->version : "none";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <server-base> <exe-in-install-folder>\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1], exe = argv[2];
  check(base + "/idle", exe);
  const long idle_kb = status_kb("VmRSS");
  // Peak counting starts here ("5": reset the high-water mark).
  std::ofstream("/proc/self/clear_refs") << "5";

  std::atomic<bool> done{false};
  std::atomic<long> sampled_peak{idle_kb};
  std::thread watchdog([&] {
    while (!done) {
      long rss = status_kb("VmRSS");
      if (rss > sampled_peak) sampled_peak = rss;
      if (rss - idle_kb > kCeilingKb) {
        std::printf("peak above idle: > %ld MiB (stopped at the ceiling)\n", kCeilingKb / 1024);
        std::fflush(stdout);
        _exit(3);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::string answer = check(base + "/hostile", exe);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  watchdog.join();
  long peak_kb = status_kb("VmHWM");
  if (peak_kb < sampled_peak) peak_kb = sampled_peak;
  if (answer.size() > 150) answer = answer.substr(0, 150) + "... (" + std::to_string(answer.size()) + " characters)";
  std::printf("peak above idle: %.1f MiB; check: %.2f s; answer: %s\n",
              static_cast<double>(peak_kb - idle_kb) / 1024.0, secs, answer.c_str());
  return 0;
}
