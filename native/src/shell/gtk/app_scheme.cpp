// The app scheme: the packaged pages and files the shell serves to its views
// itself, and how an address is told to be one of them.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <string>
#include <string_view>

#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/window.hpp"

namespace corlune::shell {

namespace {

struct SchemeJob {
  BackendHost* host;
  WebKitURISchemeRequest* request;
  std::string url;
  std::string webview_url;
  context::AssetResponse response;
};

// On a worker: what the host serves for the request.
void look_up_response(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* j = static_cast<SchemeJob*>(data);
  j->response = j->host->serve_app_request(j->url, j->webview_url);
  g_task_return_boolean(task, TRUE);
}

// On the main thread: the engine gets the response the worker looked up.
void finish_request(GObject*, GAsyncResult* result, gpointer) {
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
}

void free_job(gpointer data) {
  auto* j = static_cast<SchemeJob*>(data);
  g_object_unref(j->request);
  delete j;
}

}  // namespace

void GtkBackend::register_app_scheme() {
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
}

bool GtkBackend::is_app_scheme_url(std::string_view url) const {
  return url.size() > config_.app_scheme.size() && url.starts_with(config_.app_scheme) &&
         url[config_.app_scheme.size()] == ':';
}

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request) {
  auto* job = new SchemeJob{host_, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                            webkit_uri_scheme_request_get_uri(request), "", {}};
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  for (auto& [label, w] : windows_) {
    if (w->view == view) job->webview_url = w->start_url;
  }
  // The lookup and decompression run on a worker; the answer is given on
  // the main thread.
  GTask* task = g_task_new(nullptr, nullptr, finish_request, nullptr);
  g_task_set_task_data(task, job, free_job);
  g_task_run_in_thread(task, look_up_response);
  g_object_unref(task);
}

}  // namespace corlune::shell
