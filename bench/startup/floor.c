/* The start-up floor: the least a GTK 4 + WebKitGTK program does to show a
 * packaged page. One window, one webview, a page served from memory on a
 * scheme of its own (as the real program serves its wrapper page) whose only
 * script sends one GET to the address given as argv[1] (so a loopback server
 * can time the first request the same way it times the real program's
 * wrapper page) and, when argv[2] is given, then goes to that address: the
 * same cross-site navigation the real program makes from its wrapper page to
 * the remote app. */
#include <gtk/gtk.h>
#include <webkit/webkit.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *target_url = NULL;
static const char *next_url = NULL;
static GBytes *page = NULL;

/* The addresses are the benchmark's own arguments; they are written into JS
 * string literals, so only plain URL characters are accepted. */
static void check_url(const char *url) {
  for (const char *p = url; *p; p++) {
    if (!g_ascii_isalnum(*p) && !strchr(":/.-_?=&%", *p)) {
      fprintf(stderr, "floor: unsupported character in URL\n");
      exit(2);
    }
  }
}

static void serve_page(WebKitURISchemeRequest *request, gpointer user_data) {
  (void)user_data;
  GInputStream *stream = g_memory_input_stream_new_from_bytes(page);
  webkit_uri_scheme_request_finish(request, stream, (gint64)g_bytes_get_size(page), "text/html");
  g_object_unref(stream);
}

static GBytes *make_page(void) {
  GString *html = g_string_new(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Floor</title></head>"
      "<body style=\"background:#0c0c0e;color:#fff\"><h1>Loading</h1>");
  if (target_url != NULL) {
    g_string_append_printf(html,
        "<script>fetch('%s', {cache: 'no-store', credentials: 'omit'}).catch(function () {})",
        target_url);
    if (next_url != NULL) {
      g_string_append_printf(html, ".finally(function () { location.href = '%s'; })", next_url);
    }
    g_string_append(html, ";</script>");
  }
  g_string_append(html, "</body></html>");
  return g_string_free_to_bytes(html);
}

static void on_activate(GtkApplication *app, gpointer user_data) {
  (void)user_data;
  GtkWidget *window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 900);
  /* Like the real program, no back/forward cache: it would keep the packaged
   * page's web process alive after the move to the remote page. */
  WebKitSettings *settings = webkit_settings_new();
  webkit_settings_set_enable_page_cache(settings, FALSE);
  GtkWidget *view = webkit_web_view_new();
  webkit_web_view_set_settings(WEBKIT_WEB_VIEW(view), settings);
  g_object_unref(settings);
  gtk_window_set_child(GTK_WINDOW(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/");
  gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char **argv) {
  if (argc > 1) check_url(target_url = argv[1]);
  if (argc > 2) check_url(next_url = argv[2]);
  if (!gtk_init_check()) {
    fprintf(stderr, "floor: cannot open display\n");
    return 101;
  }
  page = make_page();
  WebKitWebContext *context = webkit_web_context_get_default();
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");
  webkit_web_context_register_uri_scheme(context, "floor", serve_page, NULL, NULL);
  GtkApplication *app = gtk_application_new("org.example.CorluneFloor", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
  int status = g_application_run(G_APPLICATION(app), 1, argv);
  g_object_unref(app);
  g_bytes_unref(page);
  return status;
}
