// The GTK backend's application: the display, the registration on the bus,
// the web session, the main loop and the queue onto it, and shutdown. Everything
// here runs on the main thread unless it says so.
#include "shell/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/core/restart.hpp"
#include "shell/gtk/view_guards.hpp"
#include "shell/gtk/window.hpp"

namespace corlune::shell {

GtkBackend::GtkBackend() = default;

GtkBackend::~GtkBackend() = default;

std::filesystem::path GtkBackend::user_data_dir() const { return g_get_user_data_dir(); }

bool GtkBackend::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

Result<void> GtkBackend::initialize(BackendHost& host, const BackendConfig& config) {
  host_ = &host;
  config_ = config;
  main_thread_ = std::this_thread::get_id();

  // A bare GtkApplication would print a warning and exit with status 1.
  if (!gtk_init_check()) {
    return ShellError::make("failed to open a display",
                            "gtk_init_check failed: cannot open display (DISPLAY=" +
                                std::string(g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "") +
                                ", WAYLAND_DISPLAY=" +
                                std::string(g_getenv("WAYLAND_DISPLAY") ? g_getenv("WAYLAND_DISPLAY")
                                                                         : "") +
                                ")");
  }

  // The generation before a restart left its helper processes as our
  // children: reap them when they end.
  for (pid_t pid : start_record().inherited_children) {
    g_child_watch_add(pid, +[](GPid, gint, gpointer) {}, nullptr);
  }

  app_ = gtk_application_new(config_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<GtkBackend*>(self)->on_activate();
                   }),
                   this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    std::string msg = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return ShellError::make("failed to register the application",
                            "g_application_register: " + msg);
  }
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    // A second launch: the running instance is activated; this one ends
    // without starting anything.
    g_application_activate(G_APPLICATION(app_));
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  }
  add_menu_actions();

  // Web data (cookies, local storage) lives in the data folder so it
  // survives restarts; the folders are made by the engine when needed.
  const auto web_data = config_.data_dir / "webkit";
  const auto web_cache =
      std::filesystem::path(g_get_user_cache_dir()) / config_.identifier / "webkit";
  session_ = webkit_network_session_new(web_data.c_str(), web_cache.c_str());
  webkit_cookie_manager_set_persistent_storage(
      webkit_network_session_get_cookie_manager(session_), (web_data / "cookies.sqlite").c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  refuse_downloads(session_);

  register_app_scheme();
  return success();
}

void GtkBackend::on_activate() {
  if (activated_) {
    // A second launch asked for the window: show what we have.
    for (auto& [label, w] : windows_) gtk_window_present(w->window);
    return;
  }
  activated_ = true;
  host_->on_ready();
}

void GtkBackend::run() {
  // No user arguments: GApplication parses no options of its own.
  std::string argv0 = start_record().argv.empty() ? "corlune" : start_record().argv.front();
  char* argv[] = {argv0.data(), nullptr};
  g_application_run(G_APPLICATION(app_), 1, argv);
  loop_ended_ = true;
}

void GtkBackend::quit() {
  if (app_) g_application_quit(G_APPLICATION(app_));
}

bool GtkBackend::post(std::function<void()> fn) {
  // Never run here: g_main_context_invoke would run fn on the calling thread
  // whenever that thread can own the default context, which a worker can
  // once the loop has ended. An attached source runs only where the context
  // is iterated: the main thread.
  if (loop_ended_) return false;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return true;
}

void GtkBackend::shutdown(std::chrono::milliseconds budget) {
  loop_ended_ = true;
  std::vector<GtkWindow*> open;
  for (auto& [label, w] : windows_) open.push_back(w->window);
  for (GtkWindow* w : open) gtk_window_destroy(w);
  // Give the web processes of the closed views a bounded time to end. The
  // engine keeps some (its process cache) and the network process for as
  // long as we run, so stop once nothing has ended for a short while.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + budget;
  auto last_change = start;
  std::size_t children = child_processes(getpid()).size();
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::size_t now_children = child_processes(getpid()).size();
    auto now = std::chrono::steady_clock::now();
    if (now_children != children) {
      children = now_children;
      last_change = now;
    } else if (now - last_change >= std::chrono::milliseconds(250)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (session_) {
    g_object_unref(session_);
    session_ = nullptr;
  }
  // Give up the application's bus name now, with a round trip: a restarted
  // program registering the name before the bus noticed our exit would
  // take itself for a second launch and end.
  // The application may already be unregistered here, so use the connection
  // kept at registration.
  if (bus_) {
    GVariant* released = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", config_.identifier.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (released) g_variant_unref(released);
    g_object_unref(bus_);
    bus_ = nullptr;
  }
}

}  // namespace corlune::shell
