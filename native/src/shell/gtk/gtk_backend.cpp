// The GTK 4 / WebKitGTK 6.0 backend: the only code of the shell that talks to
// the toolkit. Everything here runs on the main thread unless it says so.
#include "shell/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/api/call.hpp"
#include "shell/core/restart.hpp"
#include "shell/gtk/menu_focus.hpp"
#include "shell/gtk/page_call.hpp"
#include "shell/gtk/view_guards.hpp"

namespace corlune::shell {

namespace {

// Features whose identifiers WebKit uses for background throttling. A
// WebKit update that renames the first is reported on stderr so that
// throttling does not come back unnoticed.
constexpr const char* kThrottleFeatures[] = {
    "HiddenPageDOMTimerThrottling",
    "HiddenPageCSSAnimationSuspension",
    "DOMTimersThrottling",
};

std::string gtk_label(const std::string& text) {
  // '&' marks the mnemonic in the model, '_' in GTK.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out.push_back('&');
        ++i;
      } else {
        out.push_back('_');
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const char* action_name(StandardAction a) {
  switch (a) {
    case StandardAction::About: return "about";
    case StandardAction::Separator: return nullptr;
    case StandardAction::Hide: return "hide";
    case StandardAction::Quit: return "quit";
    case StandardAction::Undo: return "undo";
    case StandardAction::Redo: return "redo";
    case StandardAction::Cut: return "cut";
    case StandardAction::Copy: return "copy";
    case StandardAction::Paste: return "paste";
    case StandardAction::SelectAll: return "select-all";
    case StandardAction::ToggleFullScreen: return "toggle-fullscreen";
    case StandardAction::Minimize: return "minimize";
    case StandardAction::Maximize: return "maximize";
    case StandardAction::CloseWindow: return "close-window";
  }
  return nullptr;
}

// Once a page from elsewhere has replaced the packaged ones: that page gets
// the engine's default back. Not earlier, so that a packaged page whose
// navigation fails stays as it was drawn.
void accelerate_page(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (webkit_settings_get_hardware_acceleration_policy(settings) !=
      WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
}

// Until its web process has painted, a view draws nothing of its own: the
// widget's own background `color` ("#rrggbb") shows in its place.
void set_widget_background(GtkWidget* view, const std::string& color) {
  static int views = 0;
  const std::string css_class = "shell-view-" + std::to_string(++views);
  gtk_widget_add_css_class(view, css_class.c_str());
  const std::string css = "." + css_class + " { background-color: " + color + "; }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()));
  gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                             GTK_STYLE_PROVIDER(provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// What the engine paints under a page until the page has drawn its own
// background: `packaged` while a packaged page shows (the wrapper page's
// colour, so that no white frame comes before it), the engine's default,
// opaque white, for pages from elsewhere (nullptr).
void set_page_base_color(WebKitWebView* view, const GdkRGBA* packaged) {
  static const GdkRGBA engine_default{1.0F, 1.0F, 1.0F, 1.0F};
  const GdkRGBA* wanted = packaged ? packaged : &engine_default;
  GdkRGBA current;
  webkit_web_view_get_background_color(view, &current);
  if (!gdk_rgba_equal(&current, wanted)) webkit_web_view_set_background_color(view, wanted);
}

struct GtkWebviewWindow;

}  // namespace

struct GtkBackend::Window : public NativeWebview {
  GtkBackend* backend = nullptr;
  std::string label;
  std::string start_url;
  std::string committed_uri;
  // The packaged pages' background colour, when the window has one.
  std::optional<GdkRGBA> packaged_background;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  NavigationHook navigation_hook;

  void take_snapshot_png(std::function<void(Result<std::string>)> done) override {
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

  std::string uri() const override { return committed_uri; }

  ~Window() override {
    if (view) g_object_unref(view);
    if (ucm) g_object_unref(ucm);
  }
};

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
  add_actions();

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

  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure: the wrapper page is a secure context. CORS-enabled: its fetches
  // and the remote pages' requests carry a tuple origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, config_.app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              config_.app_scheme.c_str());
  webkit_web_context_register_uri_scheme(
      context, config_.app_scheme.c_str(),
      +[](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkBackend*>(self)->on_scheme_request(request);
      },
      this, nullptr);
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

GtkBackend::Window* GtkBackend::find(std::string_view label) {
  auto it = windows_.find(std::string(label));
  return it == windows_.end() ? nullptr : it->second.get();
}

Result<void> GtkBackend::evaluate_script(std::string_view webview_label, std::string script) {
  Window* w = find(webview_label);
  if (!w) return ShellError::make("no webview labelled " + std::string(webview_label));
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return success();
}

bool GtkBackend::with_webview(std::string_view window_label,
                              const std::function<void(NativeWebview&)>& task) {
  Window* w = find(window_label);
  if (!w) return false;
  task(*w);
  return true;
}

// ------------------------------------------------------------------ window

Result<void> GtkBackend::create_window(const WindowSpec& spec, const std::string& start_url,
                                       const std::vector<ScriptInjection>& scripts) {
  if (find(spec.label)) return ShellError::make("a window labelled " + spec.label + " exists");

  if (spec.theme != WindowTheme::System) {
    // Before the webview exists, so the page's prefers-color-scheme follows.
    // Only a change: every write makes GTK load its whole theme again.
    GtkSettings* gtk = gtk_settings_get_default();
    const gboolean dark = spec.theme == WindowTheme::Dark ? TRUE : FALSE;
    gboolean current = FALSE;
    g_object_get(gtk, "gtk-application-prefer-dark-theme", &current, nullptr);
    if (current != dark) g_object_set(gtk, "gtk-application-prefer-dark-theme", dark, nullptr);
  }

  WebKitSettings* settings = webkit_settings_new();
  // One window that moves on from the packaged page and never goes back to
  // it: a back/forward cache would only keep that page's web process alive.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (on_app_scheme(start_url)) {
    // The packaged pages (loading and error screens) need no GPU: drawn in
    // software, their web process sets up no GL of its own. The remote app
    // gets the engine's default back once it has replaced them.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (spec.throttle == ThrottleMode::Disabled) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    bool found_first = false;
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* f = webkit_feature_list_get(features, i);
      const char* id = webkit_feature_get_identifier(f);
      for (const char* wanted : kThrottleFeatures) {
        if (g_strcmp0(id, wanted) == 0) {
          webkit_settings_set_feature_enabled(settings, f, FALSE);
          if (wanted == kThrottleFeatures[0]) found_first = true;
        }
      }
    }
    webkit_feature_list_unref(features);
    if (!found_first) {
      // The window still works, only hidden pages run slower.
      std::fprintf(stderr,
                   "[shell] background throttling could not be turned off: feature %s not found\n",
                   kThrottleFeatures[0]);
    }
  }

  auto w = std::make_unique<Window>();
  w->backend = this;
  w->label = spec.label;
  w->start_url = start_url;
  w->navigation_hook = spec.navigation_hook;

  w->ucm = webkit_user_content_manager_new();
  if (!config_.bridge_relay_script.empty()) {
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        config_.bridge_relay_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, config_.bridge_world.c_str(), nullptr,
        nullptr);
    webkit_user_content_manager_add_script(w->ucm, relay);
    webkit_user_script_unref(relay);
    // The handler exists only in the shell's world: page code and frames
    // cannot post to it.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        w->ucm, config_.bridge_handler.c_str(), config_.bridge_world.c_str());
    std::string signal = "script-message-with-reply-received::" + config_.bridge_handler;
    g_signal_connect(w->ucm, signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                       auto* win = static_cast<Window*>(data);
                       return win->backend->on_script_message(*win, value, reply);
                     }),
                     w.get());
  }
  for (const auto& s : scripts) {
    WebKitUserScript* us = webkit_user_script_new(
        s.source.c_str(),
        s.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                          : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, us);
    webkit_user_script_unref(us);
  }

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->ucm,
                                         "network-session", session_, "settings", settings,
                                         nullptr));
  g_object_unref(settings);
  // Our own reference: the view outlives the window's teardown until the
  // record is gone, so its handlers can be disconnected safely.
  g_object_ref_sink(w->view);
  if (spec.background_color) {
    set_widget_background(GTK_WIDGET(w->view), *spec.background_color);
    GdkRGBA color;
    if (gdk_rgba_parse(&color, spec.background_color->c_str())) {
      w->packaged_background = color;
      if (on_app_scheme(start_url)) set_page_base_color(w->view, &color);
    }
  }

  g_signal_connect(w->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                     return static_cast<Window*>(data)->backend->on_decide_policy(
                         *static_cast<Window*>(data), decision, type);
                   }),
                   w.get());
  g_signal_connect(w->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     const char* uri = webkit_web_view_get_uri(view);
                     const bool packaged = win->backend->on_app_scheme(uri ? uri : "");
                     // A packaged page gets its colour as its load starts, so
                     // that it is there for the new document's first frame;
                     // a page from elsewhere gets the engine's default once
                     // it has committed, as it does the acceleration.
                     if (win->packaged_background &&
                         (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED)) {
                       if (packaged) set_page_base_color(view, &*win->packaged_background);
                       else if (event == WEBKIT_LOAD_COMMITTED) set_page_base_color(view, nullptr);
                     }
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       win->committed_uri = uri ? uri : "";
                       if (!packaged) accelerate_page(view);
                       win->backend->host_->on_document_committed(win->label);
                     }
                   }),
                   w.get());
  // A failed load keeps the document (the packaged pages show their own
  // error screen, a remote page stays as it was) or, when the engine has
  // emptied it, puts a real page back; an ended web process is replaced.
  recover_from_page_failures(w->view, start_url);

  // Load before the window is built: the web process then starts while the
  // menu bar is measured and the first frame is drawn, instead of after.
  webkit_web_view_load_uri(w->view, start_url.c_str());

  GtkWidget* gwin = gtk_application_window_new(app_);
  w->window = GTK_WINDOW(gwin);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(gwin), TRUE);
  keep_keyboard_off_idle_menu_bar(w->window);
  gtk_window_set_title(w->window, spec.title.c_str());
  if (spec.size) {
    // The menubar sits inside the window: the content size is the webview's.
    int menubar = menubar_height();
    gtk_window_set_default_size(w->window, static_cast<int>(spec.size->width),
                                static_cast<int>(spec.size->height) + menubar);
  }
  if (spec.min_size) {
    // GTK 4 has no geometry hints: the window's minimum is its child's.
    gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(spec.min_size->width),
                                static_cast<int>(spec.min_size->height));
  }
  gtk_window_set_resizable(w->window, spec.resizable);
  gtk_window_set_decorated(w->window, spec.decorated);
  // spec.centered: GTK 4 cannot place windows; the window manager does.
  // spec.native_file_drop: the shell adds no drop target of its own either
  // way, so drops reach the page.
  gtk_window_set_child(w->window, GTK_WIDGET(w->view));
  g_signal_connect(gwin, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     win->backend->on_window_destroyed(win->label);
                   }),
                   w.get());
  if (spec.full_screen) gtk_window_fullscreen(w->window);

  Window* raw = w.get();
  windows_.emplace(spec.label, std::move(w));
  gtk_window_present(raw->window);
  gtk_widget_grab_focus(GTK_WIDGET(raw->view));
  return success();
}

void GtkBackend::on_window_destroyed(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Keep the record alive until this signal returns.
  std::unique_ptr<Window> gone = std::move(it->second);
  windows_.erase(it);
  g_signal_handlers_disconnect_by_data(gone->view, gone.get());
  remove_view_guards(gone->view);
  g_signal_handlers_disconnect_by_data(gone->ucm, gone.get());
  host_->on_window_closed(label);
  g_idle_add(
      +[](gpointer data) -> gboolean {
        delete static_cast<Window*>(data);
        return G_SOURCE_REMOVE;
      },
      gone.release());
}

int GtkBackend::menubar_height() {
  GMenuModel* model = gtk_application_get_menubar(app_);
  if (!model) return 0;
  GtkWidget* bar = gtk_popover_menu_bar_new_from_model(model);
  g_object_ref_sink(bar);
  int minimum = 0, natural = 0;
  gtk_widget_measure(bar, GTK_ORIENTATION_VERTICAL, -1, &minimum, &natural, nullptr, nullptr);
  g_object_unref(bar);
  return natural;
}

bool GtkBackend::on_app_scheme(std::string_view url) const {
  return url.size() > config_.app_scheme.size() && url.starts_with(config_.app_scheme) &&
         url[config_.app_scheme.size()] == ':';
}

gboolean GtkBackend::on_decide_policy(Window& w, WebKitPolicyDecision* decision, int type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  if (!w.navigation_hook) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (w.navigation_hook(parse_navigation_url(uri ? uri : ""))) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// ------------------------------------------------------------ page calls

gboolean GtkBackend::on_script_message(Window& w, JSCValue* value,
                                       WebKitScriptMessageReply* reply) {
  // Returning FALSE leaves the reply unanswered: the relay then keeps the
  // page's promise pending (a dropped call).
  // The relay's head in JSON ({cmd, key, origin}); after a newline, the
  // arguments' JSON text (small ones always, large ones once the shell has
  // asked for them), left in place for the gate to read only once it has
  // admitted the call. A message that is no string, or whose head is longer
  // than any the relay sends, is dropped unread.
  GText raw = read_page_call_text(value);
  if (!raw) return FALSE;
  const std::string_view text(raw.get());
  const std::size_t cut = text.find('\n');
  nlohmann::json head = nlohmann::json::parse(text.substr(0, cut), nullptr, false);
  if (!head.is_object()) return FALSE;
  auto cmd = head.find("cmd");
  auto key = head.find("key");
  auto origin = head.find("origin");
  if (cmd == head.end() || !cmd->is_string() || key == head.end() || !key->is_string() ||
      origin == head.end() || !origin->is_string()) {
    return FALSE;
  }
  std::optional<std::string_view> args_json;
  if (cut != std::string_view::npos) args_json = text.substr(cut + 1);

  // One reply for the call, whoever answers it: the resolver, or the request
  // for held-back arguments. The relay reads the envelope {ok, value} /
  // {ok:false, error}, or {send:true}.
  auto slot = std::make_shared<ReplySlot>(
      [this](std::function<void()> fn) { return post(std::move(fn)); },
      webkit_script_message_reply_ref(reply),
      JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
  context::CallResolver resolver(
      [slot](Json result) {
        Json envelope = Json::object();
        envelope["ok"] = true;
        envelope["value"] = std::move(result);
        slot->answer(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
      },
      [slot](std::string error) {
        Json envelope = Json::object();
        envelope["ok"] = false;
        envelope["error"] = std::move(error);
        slot->answer(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
      });
  // The admitted call came without its arguments: the relay sends it again
  // with them.
  auto request_args = [slot] { slot->answer(R"({"send":true})"); };

  host_->on_page_call(PageCall{
      w.label, context::IncomingCall{cmd->get<std::string>(), w.label, origin->get<std::string>(),
                                     key->get<std::string>(), std::move(args_json),
                                     std::move(request_args), std::move(resolver)}});
  return TRUE;
}

// ------------------------------------------------------------ app scheme

namespace {

struct SchemeJob {
  BackendHost* host;
  WebKitURISchemeRequest* request;
  std::string url;
  std::string webview_url;
  context::AssetResponse response;
};

}  // namespace

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request) {
  auto* job = new SchemeJob{host_, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                            webkit_uri_scheme_request_get_uri(request), "", {}};
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  for (auto& [label, w] : windows_) {
    if (w->view == view) job->webview_url = w->start_url;
  }
  // The lookup and decompression run on a worker; the answer is given on
  // the main thread.
  GTask* task = g_task_new(
      nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer) {
        auto* j = static_cast<SchemeJob*>(g_task_get_task_data(G_TASK(result)));
        const auto& r = j->response;
        GBytes* body = g_bytes_new(r.body.data(), r.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : r.headers) {
          if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
          }
          soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(j->request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(body);
      },
      nullptr);
  g_task_set_task_data(task, job, +[](gpointer data) {
    auto* j = static_cast<SchemeJob*>(data);
    g_object_unref(j->request);
    delete j;
  });
  g_task_run_in_thread(task, +[](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto* j = static_cast<SchemeJob*>(data);
    j->response = j->host->serve_app_request(j->url, j->webview_url);
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

// ------------------------------------------------------------------ menus

void GtkBackend::add_actions() {
  GActionMap* map = G_ACTION_MAP(app_);

  GSimpleAction* select = g_simple_action_new("menu-select", G_VARIANT_TYPE_STRING);
  g_signal_connect(select, "activate",
                   G_CALLBACK(+[](GSimpleAction*, GVariant* param, gpointer self) {
                     auto* backend = static_cast<GtkBackend*>(self);
                     backend->host_->on_menu_selection(g_variant_get_string(param, nullptr));
                     backend->return_focus_to_webview();
                   }),
                   this);
  g_action_map_add_action(map, G_ACTION(select));
  g_object_unref(select);

  GSimpleAction* disabled = g_simple_action_new("menu-select-disabled", G_VARIANT_TYPE_STRING);
  g_simple_action_set_enabled(disabled, FALSE);
  g_action_map_add_action(map, G_ACTION(disabled));
  g_object_unref(disabled);

  const StandardAction all[] = {
      StandardAction::About,     StandardAction::Hide,  StandardAction::Quit,
      StandardAction::Undo,      StandardAction::Redo,  StandardAction::Cut,
      StandardAction::Copy,      StandardAction::Paste, StandardAction::SelectAll,
      StandardAction::ToggleFullScreen, StandardAction::Minimize, StandardAction::Maximize,
      StandardAction::CloseWindow,
  };
  for (StandardAction a : all) {
    GSimpleAction* action = g_simple_action_new(action_name(a), nullptr);
    struct Data {
      GtkBackend* self;
      StandardAction action;
    };
    g_signal_connect_data(action, "activate",
                          G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                            auto* d = static_cast<Data*>(data);
                            d->self->perform(d->action);
                            d->self->return_focus_to_webview();
                          }),
                          new Data{this, a},
                          +[](gpointer data, GClosure*) { delete static_cast<Data*>(data); },
                          GConnectFlags(0));
    g_action_map_add_action(map, G_ACTION(action));
    g_object_unref(action);
  }
}

void GtkBackend::return_focus_to_webview() {
  // After the action the keyboard is still with the menu's item: the page
  // takes it, so that its own keys (Escape for its panels) work without a
  // click. The menu bar does not take it back (keep_keyboard_off_idle_menu_bar).
  (void)post([this] {
    if (Window* w = active_window()) gtk_widget_grab_focus(GTK_WIDGET(w->view));
  });
}

GtkBackend::Window* GtkBackend::active_window() {
  GtkWindow* active = gtk_application_get_active_window(app_);
  for (auto& [label, w] : windows_) {
    if (w->window == active) return w.get();
  }
  return windows_.empty() ? nullptr : windows_.begin()->second.get();
}

void GtkBackend::perform(StandardAction a) {
  Window* w = active_window();
  auto edit = [&](const char* command) {
    if (w) webkit_web_view_execute_editing_command(w->view, command);
  };
  switch (a) {
    case StandardAction::About:
      gtk_show_about_dialog(w ? w->window : nullptr, "program-name",
                            config_.product_name.c_str(), "version", config_.version.c_str(),
                            nullptr);
      break;
    case StandardAction::Hide:
    case StandardAction::Minimize:
      if (w) gtk_window_minimize(w->window);
      break;
    case StandardAction::Quit:
      g_application_quit(G_APPLICATION(app_));
      break;
    case StandardAction::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardAction::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardAction::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardAction::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardAction::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case StandardAction::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case StandardAction::ToggleFullScreen:
      if (w) {
        if (gtk_window_is_fullscreen(w->window)) {
          gtk_window_unfullscreen(w->window);
        } else {
          gtk_window_fullscreen(w->window);
        }
      }
      break;
    case StandardAction::Maximize:
      if (w) {
        if (gtk_window_is_maximized(w->window)) {
          gtk_window_unmaximize(w->window);
        } else {
          gtk_window_maximize(w->window);
        }
      }
      break;
    case StandardAction::CloseWindow:
      if (w) gtk_window_close(w->window);
      break;
    case StandardAction::Separator:
      break;
  }
}

namespace {

struct MenuBuild {
  GtkApplication* app;
  std::vector<std::pair<std::string, std::string>> accels;  // detailed action -> accel
};

GMenu* build_menu(const std::vector<MenuEntry>& entries, MenuBuild& b);

void append_entry(GMenu* section, const MenuEntry& e, MenuBuild& b) {
  switch (e.kind()) {
    case MenuEntryKind::NestedMenu: {
      GMenu* sub = build_menu(e.node()->children, b);
      g_menu_append_submenu(section, gtk_label(e.text()).c_str(), G_MENU_MODEL(sub));
      g_object_unref(sub);
      break;
    }
    case MenuEntryKind::StandardItem: {
      const char* name = action_name(*e.standard_action());
      if (!name) break;
      std::string detailed = std::string("app.") + name;
      g_menu_append(section, gtk_label(e.text()).c_str(), detailed.c_str());
      if (e.accelerator()) b.accels.emplace_back(detailed, *e.accelerator());
      break;
    }
    case MenuEntryKind::CustomItem:
    case MenuEntryKind::CheckItem:
    case MenuEntryKind::IconItem: {
      GMenuItem* item = g_menu_item_new(gtk_label(e.text()).c_str(), nullptr);
      const char* action = e.enabled() ? "app.menu-select" : "app.menu-select-disabled";
      g_menu_item_set_action_and_target_value(item, action, g_variant_new_string(e.id().c_str()));
      g_menu_append_item(section, item);
      g_object_unref(item);
      if (e.enabled() && e.accelerator()) {
        gchar* detailed =
            g_action_print_detailed_name(action, g_variant_new_string(e.id().c_str()));
        b.accels.emplace_back(detailed, *e.accelerator());
        g_free(detailed);
      }
      break;
    }
  }
}

// Separators become section breaks, GTK's way of drawing them.
GMenu* build_menu(const std::vector<MenuEntry>& entries, MenuBuild& b) {
  GMenu* menu = g_menu_new();
  GMenu* section = g_menu_new();
  auto flush = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    }
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const auto& e : entries) {
    if (e.kind() == MenuEntryKind::StandardItem &&
        e.standard_action() == StandardAction::Separator) {
      flush();
      continue;
    }
    append_entry(section, e, b);
  }
  flush();
  g_object_unref(section);
  return menu;
}

}  // namespace

Result<void> GtkBackend::install_menu(const MenuBar& bar) {
  MenuBuild b{app_, {}};
  GMenu* menubar = g_menu_new();
  for (const auto& e : bar.node()->children) append_entry(menubar, e, b);
  // Accelerators of the menu that is taken down go with it.
  for (const auto& detailed : installed_accels_) {
    const char* none[] = {nullptr};
    gtk_application_set_accels_for_action(app_, detailed.c_str(), none);
  }
  installed_accels_.clear();
  for (const auto& [detailed, accel] : b.accels) {
    const char* accels[] = {accel.c_str(), nullptr};
    gtk_application_set_accels_for_action(app_, detailed.c_str(), accels);
    installed_accels_.push_back(detailed);
  }
  gtk_application_set_menubar(app_, G_MENU_MODEL(menubar));
  g_object_unref(menubar);
  return success();
}

// --------------------------------------------------------------- shutdown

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
