// The backend's windows: each a GtkApplicationWindow around one web view,
// built in named steps, answering its view's signals, and dropped when GTK
// destroys it.
#include "shell/gtk/window.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/gtk/menu_focus.hpp"
#include "shell/gtk/page_call.hpp"
#include "shell/gtk/view_guards.hpp"
#include "shell/gtk/view_settings.hpp"

namespace corlune::shell {

namespace {

using Window = GtkBackend::Window;

// GTK's dark-theme preference, which the page's prefers-color-scheme
// follows. Only a change: every write makes GTK load its whole theme again.
void prefer_theme(WindowTheme theme) {
  GtkSettings* gtk = gtk_settings_get_default();
  const gboolean dark = theme == WindowTheme::Dark ? TRUE : FALSE;
  gboolean current = FALSE;
  g_object_get(gtk, "gtk-application-prefer-dark-theme", &current, nullptr);
  if (current != dark) g_object_set(gtk, "gtk-application-prefer-dark-theme", dark, nullptr);
}

// The bridge's relay in the shell's own script world of each top-level
// document, and the handler it posts the page's calls to.
void connect_script_bridge(Window& w, const BackendConfig& config) {
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      config.bridge_relay_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, config.bridge_world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(w.content_manager, relay);
  webkit_user_script_unref(relay);
  // The handler exists only in the shell's world: page code and frames
  // cannot post to it.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      w.content_manager, config.bridge_handler.c_str(), config.bridge_world.c_str());
  std::string signal = "script-message-with-reply-received::" + config.bridge_handler;
  g_signal_connect(w.content_manager, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                     return static_cast<Window*>(data)->on_script_message(value, reply);
                   }),
                   &w);
}

// The scripts the page gets at the start of each document.
void add_page_scripts(WebKitUserContentManager* content_manager,
                      const std::vector<ScriptInjection>& scripts) {
  for (const auto& s : scripts) {
    WebKitUserScript* us = webkit_user_script_new(
        s.source.c_str(),
        s.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                          : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager, us);
    webkit_user_script_unref(us);
  }
}

// A web view on the session with the content manager and `settings` (whose
// reference it takes over).
WebKitWebView* new_web_view(WebKitUserContentManager* content_manager,
                            WebKitNetworkSession* session, WebKitSettings* settings) {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager",
                                            content_manager, "network-session", session,
                                            "settings", settings, nullptr));
  g_object_unref(settings);
  // Our own reference: the view outlives the window's teardown until the
  // record is gone, so its handlers can be disconnected safely.
  g_object_ref_sink(view);
  return view;
}

// The window's background `color` under the view until its page has drawn,
// and under the packaged pages; a packaged start page gets it at once.
void show_background_color(Window& w, const std::string& color, bool packaged_start) {
  set_widget_background(GTK_WIDGET(w.view), color);
  GdkRGBA parsed;
  if (gdk_rgba_parse(&parsed, color.c_str())) {
    w.packaged_background = parsed;
    if (packaged_start) set_page_base_color(w.view, &parsed);
  }
}

void connect_view_signals(Window& w) {
  g_signal_connect(w.view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                     return static_cast<Window*>(data)->on_decide_policy(decision, type);
                   }),
                   &w);
  g_signal_connect(w.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     static_cast<Window*>(data)->on_load_changed(event);
                   }),
                   &w);
}

// The height of the application's menu bar, measured on a bar of its own.
int menu_bar_height(GtkApplication* app) {
  GMenuModel* model = gtk_application_get_menubar(app);
  if (!model) return 0;
  GtkWidget* bar = gtk_popover_menu_bar_new_from_model(model);
  g_object_ref_sink(bar);
  int minimum = 0, natural = 0;
  gtk_widget_measure(bar, GTK_ORIENTATION_VERTICAL, -1, &minimum, &natural, nullptr, nullptr);
  g_object_unref(bar);
  return natural;
}

// The GTK window around the view: menu bar, title, size, frame, and the
// signal that drops the window's record when GTK destroys it.
void build_window(Window& w, GtkApplication* app, const WindowSpec& spec) {
  GtkWidget* gwin = gtk_application_window_new(app);
  w.window = GTK_WINDOW(gwin);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(gwin), TRUE);
  keep_keyboard_off_idle_menu_bar(w.window);
  gtk_window_set_title(w.window, spec.title.c_str());
  if (spec.size) {
    // The menubar sits inside the window: the content size is the webview's.
    int menubar = menu_bar_height(app);
    gtk_window_set_default_size(w.window, static_cast<int>(spec.size->width),
                                static_cast<int>(spec.size->height) + menubar);
  }
  if (spec.min_size) {
    // GTK 4 has no geometry hints: the window's minimum is its child's.
    gtk_widget_set_size_request(GTK_WIDGET(w.view), static_cast<int>(spec.min_size->width),
                                static_cast<int>(spec.min_size->height));
  }
  gtk_window_set_resizable(w.window, spec.resizable);
  gtk_window_set_decorated(w.window, spec.decorated);
  // spec.centered: GTK 4 cannot place windows; the window manager does.
  // spec.native_file_drop: the shell adds no drop target of its own either
  // way, so drops reach the page.
  gtk_window_set_child(w.window, GTK_WIDGET(w.view));
  g_signal_connect(gwin, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Window*>(data)->on_destroyed();
                   }),
                   &w);
  if (spec.full_screen) gtk_window_fullscreen(w.window);
}

}  // namespace

Result<void> GtkBackend::create_window(const WindowSpec& spec, const std::string& start_url,
                                       const std::vector<ScriptInjection>& scripts) {
  if (find_window(spec.label)) {
    return ShellError::make("a window labelled " + spec.label + " exists");
  }
  const bool packaged_start = is_app_scheme_url(start_url);

  // Before the webview exists, so the page's prefers-color-scheme follows.
  if (spec.theme != WindowTheme::System) prefer_theme(spec.theme);
  WebKitSettings* settings = new_view_settings(spec.throttle, packaged_start);

  auto w = std::make_unique<Window>();
  w->backend = this;
  w->label = spec.label;
  w->start_url = start_url;
  w->navigation_hook = spec.navigation_hook;

  w->content_manager = webkit_user_content_manager_new();
  if (!config_.bridge_relay_script.empty()) connect_script_bridge(*w, config_);
  add_page_scripts(w->content_manager, scripts);

  w->view = new_web_view(w->content_manager, session_, settings);
  if (spec.background_color) show_background_color(*w, *spec.background_color, packaged_start);
  connect_view_signals(*w);
  // A failed load keeps the document (the packaged pages show their own
  // error screen, a remote page stays as it was) or, when the engine has
  // emptied it, puts a real page back; an ended web process is replaced.
  recover_from_page_failures(w->view, start_url);

  // Load before the window is built: the web process then starts while the
  // menu bar is measured and the first frame is drawn, instead of after.
  webkit_web_view_load_uri(w->view, start_url.c_str());
  build_window(*w, app_, spec);

  Window* raw = w.get();
  windows_.emplace(spec.label, std::move(w));
  gtk_window_present(raw->window);
  gtk_widget_grab_focus(GTK_WIDGET(raw->view));
  return success();
}

GtkBackend::Window* GtkBackend::find_window(std::string_view label) {
  auto it = windows_.find(std::string(label));
  return it == windows_.end() ? nullptr : it->second.get();
}

Result<void> GtkBackend::evaluate_script(std::string_view webview_label, std::string script) {
  Window* w = find_window(webview_label);
  if (!w) return ShellError::make("no webview labelled " + std::string(webview_label));
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return success();
}

bool GtkBackend::with_webview(std::string_view window_label,
                              const std::function<void(NativeWebview&)>& task) {
  Window* w = find_window(window_label);
  if (!w) return false;
  task(*w);
  return true;
}

void GtkBackend::on_window_destroyed(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Keep the record alive until this signal returns.
  std::unique_ptr<Window> gone = std::move(it->second);
  windows_.erase(it);
  g_signal_handlers_disconnect_by_data(gone->view, gone.get());
  remove_view_guards(gone->view);
  g_signal_handlers_disconnect_by_data(gone->content_manager, gone.get());
  host_->on_window_closed(label);
  g_idle_add(
      +[](gpointer data) -> gboolean {
        delete static_cast<Window*>(data);
        return G_SOURCE_REMOVE;
      },
      gone.release());
}

// ------------------------------------------------------------ the record

void GtkBackend::Window::take_snapshot_png(std::function<void(Result<std::string>)> done) {
  auto* holder = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> cb(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* error = nullptr;
        GdkTexture* texture =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!texture) {
          // No image and no error: an empty text, which callers tell apart.
          std::string msg = error && error->message ? error->message : "";
          if (error) g_error_free(error);
          (*cb)(ShellError::make(msg));
          return;
        }
        GBytes* png = gdk_texture_save_to_png_bytes(texture);
        g_object_unref(texture);
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(png, &size));
        std::string out(bytes ? bytes : "", bytes ? size : 0);
        g_bytes_unref(png);
        (*cb)(std::move(out));
      },
      holder);
}

std::string GtkBackend::Window::uri() const { return committed_uri; }

GtkBackend::Window::~Window() {
  if (view) g_object_unref(view);
  if (content_manager) g_object_unref(content_manager);
}

gboolean GtkBackend::Window::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  const bool delivered = receive_page_call(
      value, reply, label,
      [b = backend](std::function<void()> fn) { return b->post(std::move(fn)); },
      [this](context::IncomingCall call) {
        backend->host_->on_page_call(PageCall{label, std::move(call)});
      });
  // FALSE leaves the reply unanswered: the relay then keeps the page's
  // promise pending (a dropped call).
  return delivered ? TRUE : FALSE;
}

gboolean GtkBackend::Window::on_decide_policy(WebKitPolicyDecision* decision,
                                              WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  if (!navigation_hook) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (navigation_hook(parse_navigation_url(uri ? uri : ""))) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkBackend::Window::on_load_changed(WebKitLoadEvent event) {
  const char* uri = webkit_web_view_get_uri(view);
  const bool packaged = backend->is_app_scheme_url(uri ? uri : "");
  // A packaged page gets its colour as its load starts, so that it is there
  // for the new document's first frame; a page from elsewhere gets the
  // engine's default once it has committed, as it does the acceleration.
  if (packaged_background && (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED)) {
    if (packaged) set_page_base_color(view, &*packaged_background);
    else if (event == WEBKIT_LOAD_COMMITTED) set_page_base_color(view, nullptr);
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    committed_uri = uri ? uri : "";
    if (!packaged) restore_hardware_acceleration(view);
    backend->host_->on_document_committed(label);
  }
}

void GtkBackend::Window::on_destroyed() { backend->on_window_destroyed(label); }

}  // namespace corlune::shell
