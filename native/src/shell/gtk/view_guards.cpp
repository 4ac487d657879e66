// What keeps the window's webview usable when its page goes wrong, and
// keeps pages from writing files through it.
#include "shell/gtk/view_guards.hpp"

#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "shell/api/window.hpp"
#include "shell/core/reload_limit.hpp"

namespace corlune::shell {

namespace {

// A page that ends its web process on every load gets three fresh starts in
// two minutes, and a page the engine keeps replacing three returns; then the
// window stays as it is, so nothing spins.
constexpr std::size_t kMaxReloads = 3;
constexpr std::chrono::seconds kReloadSpan{120};

void write_line(const std::string& line) {
  // One write, so the line is never interleaved with another thread's output.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// "3 <what> in the last 120 s", the bound a refused reload ran into.
std::string bound_text(const ReloadLimit& limit, std::string_view what) {
  const auto span = std::chrono::duration_cast<std::chrono::seconds>(limit.span()).count();
  return std::to_string(limit.max_reloads()) + " " + std::string(what) + " in the last " +
         std::to_string(span) + " s";
}

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "terminated";
    case WEBKIT_WEB_PROCESS_CRASHED: break;
  }
  return "crashed";
}

// "scheme://host", or "scheme:" for an address without a host: never a
// path or query, which may carry what is nobody else's business.
std::string scheme_and_host(const char* uri) {
  ParsedUrl parsed = parse_navigation_url(uri ? uri : "");
  if (parsed.scheme.empty()) return "<unknown>";
  return parsed.host ? parsed.scheme + "://" + *parsed.host : parsed.scheme + ":";
}

struct FailedLoads {
  ReloadLimit returns{kMaxReloads, kReloadSpan};
};

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent stage, gchar* failing_uri,
                        GError* error, gpointer data) {
  // A load another navigation took over, or one the shell stopped itself (a
  // refused navigation or download, each with its own line), is no failure.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return TRUE;
  }
  // Some loads (a redirect to a data: address) the engine refuses only after
  // it has put an empty document in the page's place: go back to the page.
  auto* failed = static_cast<FailedLoads*>(data);
  std::string outcome = "the current page stays";
  bool go_back = false;
  if (stage == WEBKIT_LOAD_COMMITTED && error && error->domain == WEBKIT_POLICY_ERROR &&
      webkit_web_view_can_go_back(view)) {
    go_back = failed->returns.try_reload(ReloadLimit::Clock::now());
    outcome = go_back ? "back to the page before"
                      : "not going back, " + bound_text(failed->returns, "returns");
  }
  write_line("[shell] could not load " + scheme_and_host(failing_uri) + " (" +
             (error && error->message ? error->message : "unknown error") + "); " + outcome +
             "\n");
  if (go_back) webkit_web_view_go_back(view);
  // Handled: the engine shows no error page in the document's place.
  return TRUE;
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
    write_line(line + "): not reloading, " + bound_text(restarter->limit, "reloads") + "\n");
    return;
  }
  line += "): reloading the start page\n";
  write_line(line);
  // The start page boots to the remote app as it does at start.
  webkit_web_view_load_uri(view, restarter->start_url.c_str());
}

void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  write_line("[shell] download refused: " +
             scheme_and_host(request ? webkit_uri_request_get_uri(request) : nullptr) + "\n");
  // Taken as handled without a destination, so no file is ever made, even
  // if the engine asks before the cancellation arrives.
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload*, gchar*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  webkit_download_cancel(download);
}

}  // namespace

void keep_document_on_failed_loads(WebKitWebView* view) {
  g_signal_connect_data(view, "load-failed", G_CALLBACK(on_load_failed), new FailedLoads,
                        +[](gpointer data, GClosure*) { delete static_cast<FailedLoads*>(data); },
                        GConnectFlags(0));
}

void remove_view_guards(WebKitWebView* view) {
  g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(&on_load_failed), nullptr);
  g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(&on_web_process_terminated),
                                       nullptr);
}

void refuse_downloads(WebKitNetworkSession* session) {
  g_signal_connect(session, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void reload_when_web_process_ends(WebKitWebView* view, std::string start_url) {
  auto* restarter = new Restarter{std::move(start_url)};
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                        restarter,
                        +[](gpointer data, GClosure*) { delete static_cast<Restarter*>(data); },
                        GConnectFlags(0));
}

}  // namespace corlune::shell
