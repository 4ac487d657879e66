// What keeps the window's webview usable when its page goes wrong.
#include "shell/gtk/view_guards.hpp"

#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "shell/core/reload_limit.hpp"

namespace corlune::shell {

namespace {

// A page that ends its web process on every load gets three fresh starts in
// two minutes; then the window stays as it is, so nothing spins.
constexpr std::size_t kMaxReloads = 3;
constexpr std::chrono::seconds kReloadSpan{120};

void write_line(const std::string& line) {
  // One write, so the line is never interleaved with another thread's output.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "terminated";
    case WEBKIT_WEB_PROCESS_CRASHED: break;
  }
  return "crashed";
}

struct Restarter {
  std::string start_url;
  ReloadLimit limit{kMaxReloads, kReloadSpan};
};

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* restarter = static_cast<Restarter*>(data);
  std::string line = "[shell] web process ended (";
  line += termination_reason(reason);
  if (!restarter->limit.try_reload(ReloadLimit::Clock::now())) {
    line += "): not reloading, " + std::to_string(restarter->limit.max_reloads()) +
            " reloads in the last " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                               restarter->limit.span())
                               .count()) +
            " s\n";
    write_line(line);
    return;
  }
  line += "): reloading the start page\n";
  write_line(line);
  // The start page boots to the remote app as it does at start.
  webkit_web_view_load_uri(view, restarter->start_url.c_str());
}

}  // namespace

void reload_when_web_process_ends(WebKitWebView* view, std::string start_url) {
  auto* restarter = new Restarter{std::move(start_url)};
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                        restarter,
                        +[](gpointer data, GClosure*) { delete static_cast<Restarter*>(data); },
                        GConnectFlags(0));
}

}  // namespace corlune::shell
