// What keeps the window's webview on a real page when its page goes wrong,
// and keeps pages from writing files through it.
#include "shell/gtk/view_guards.hpp"

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "shell/api/window.hpp"
#include "shell/core/reload_limit.hpp"

namespace corlune::shell {

namespace {

// A page that ends its web process on every load gets three fresh starts in
// two minutes, and a page the engine keeps replacing three restores; then
// the window shows the error screen, itself at most three times in a row
// (with nothing else loaded in between), so nothing spins, not even a view
// that cannot show it.
constexpr std::size_t kMaxReloads = 3;
constexpr std::chrono::seconds kReloadSpan{120};

// The start page shows its error screen, with Retry, when its address
// carries this query parameter.
constexpr std::string_view kErrorScreenParameter = "screen=error";

constexpr const char* kRecoveryKey = "corlune-page-recovery";

void write_line(const std::string& line) {
  // One write, so the line is never interleaved with another thread's output.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// "3 <what> in the last 120 s", the bound a refused reload ran into.
std::string bound_text(std::string_view what) {
  return std::to_string(kMaxReloads) + " " + std::string(what) + " in the last " +
         std::to_string(kReloadSpan.count()) + " s";
}

// "3 <what> in the last 120 s and 3 error screens in a row": both bounds
// reached.
std::string both_bounds_text(std::string_view what) {
  return bound_text(what) + " and " + std::to_string(kMaxReloads) + " error screens in a row";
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

std::string error_screen_address(const std::string& start_url) {
  const std::string base = start_url.substr(0, start_url.find('#'));
  return base + (base.find('?') == std::string::npos ? "?" : "&") +
         std::string(kErrorScreenParameter);
}

struct Recovery {
  explicit Recovery(std::string start)
      : start_url(std::move(start)), error_screen_url(error_screen_address(start_url)) {}

  std::string start_url;
  std::string error_screen_url;
  // The last top document whose load finished without failing.
  std::string last_loaded;
  // The load under way has failed (its end is then not a document that
  // loaded well).
  bool load_failed = false;
  ReloadLimit restores{kMaxReloads, kReloadSpan};
  ReloadLimit restarts{kMaxReloads, kReloadSpan};
  // Error screens loaded with no other load started in between (a Retry
  // starts one).
  std::size_t error_screens_in_a_row = 0;

  // True, and counted, when the error screen may be loaded once more.
  bool take_error_screen() {
    if (error_screens_in_a_row >= kMaxReloads) return false;
    ++error_screens_in_a_row;
    return true;
  }
};

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* r = static_cast<Recovery*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED) {
    r->load_failed = false;
    if (!uri || r->error_screen_url != uri) r->error_screens_in_a_row = 0;
  } else if (event == WEBKIT_LOAD_FINISHED && !r->load_failed) {
    r->last_loaded = uri ? uri : "";
  }
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent stage, gchar* failing_uri,
                        GError* error, gpointer data) {
  auto* r = static_cast<Recovery*>(data);
  r->load_failed = true;
  // A load another navigation took over, or one the shell stopped itself (a
  // refused navigation or download, each with its own line), is no failure.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return TRUE;
  }
  // Some loads (a redirect to a data: address) the engine refuses only after
  // it has put an empty document in the page's place: a real page goes back
  // in its place.
  enum class Then { Stay, Back, Load } then = Then::Stay;
  std::string outcome = "the current page stays";
  std::string address;
  if (stage == WEBKIT_LOAD_COMMITTED && error && error->domain == WEBKIT_POLICY_ERROR) {
    if (r->restores.try_reload(ReloadLimit::Clock::now())) {
      if (webkit_web_view_can_go_back(view)) {
        then = Then::Back;
        outcome = "back to the page before";
      } else if (!r->last_loaded.empty()) {
        then = Then::Load;
        address = r->last_loaded;
        outcome = "loading the last page that loaded";
      } else {
        then = Then::Load;
        address = r->start_url;
        outcome = "loading the start page";
      }
    } else if (r->take_error_screen()) {
      then = Then::Load;
      address = r->error_screen_url;
      outcome = "showing the error screen, " + bound_text("restores");
    } else {
      outcome = "the empty page stays, " + both_bounds_text("restores");
    }
  }
  write_line("[shell] could not load " + scheme_and_host(failing_uri) + " (" +
             (error && error->message ? error->message : "unknown error") + "); " + outcome +
             "\n");
  switch (then) {
    case Then::Stay: break;
    case Then::Back: webkit_web_view_go_back(view); break;
    case Then::Load: webkit_web_view_load_uri(view, address.c_str()); break;
  }
  // Handled: the engine shows no error page in the document's place.
  return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* r = static_cast<Recovery*>(data);
  std::string line = "[shell] web process ended (";
  line += termination_reason(reason);
  line += "): ";
  if (r->restarts.try_reload(ReloadLimit::Clock::now())) {
    write_line(line + "reloading the start page\n");
    // The start page boots to the remote app as it does at start.
    webkit_web_view_load_uri(view, r->start_url.c_str());
  } else if (r->take_error_screen()) {
    write_line(line + "showing the error screen, " + bound_text("reloads") + "\n");
    webkit_web_view_load_uri(view, r->error_screen_url.c_str());
  } else {
    write_line(line + "not reloading, " + both_bounds_text("reloads") + "\n");
  }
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

void recover_from_page_failures(WebKitWebView* view, std::string start_url) {
  remove_view_guards(view);
  auto* r = new Recovery(std::move(start_url));
  // The view owns the record; the handlers go with it.
  g_object_set_data_full(G_OBJECT(view), kRecoveryKey, r,
                         +[](gpointer data) { delete static_cast<Recovery*>(data); });
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), r);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), r);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), r);
}

void remove_view_guards(WebKitWebView* view) {
  gpointer r = g_object_get_data(G_OBJECT(view), kRecoveryKey);
  if (!r) return;
  g_signal_handlers_disconnect_by_data(view, r);
  g_object_set_data(G_OBJECT(view), kRecoveryKey, nullptr);
}

void refuse_downloads(WebKitNetworkSession* session) {
  g_signal_connect(session, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace corlune::shell
