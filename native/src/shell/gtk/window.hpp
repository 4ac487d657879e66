// The record the GTK backend keeps of each window: the GtkApplicationWindow,
// its web view, and what the view's signals act on. Only the backend's own
// files include it.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <optional>
#include <string>

#include "shell/api/window.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace corlune::shell {

struct GtkBackend::Window : public NativeWebview {
  GtkBackend* backend = nullptr;
  std::string label;
  std::string start_url;
  std::string committed_uri;
  // The packaged pages' background colour, when the window has one.
  std::optional<GdkRGBA> packaged_background;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  NavigationHook navigation_hook;

  void take_snapshot_png(std::function<void(Result<std::string>)> done) override;
  std::string uri() const override;
  ~Window() override;

  // The window's answers to the signals of its view, its content manager
  // and its GTK window, each connected with the window as its data.
  gboolean on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_load_changed(WebKitLoadEvent event);
  void on_destroyed();
};

}  // namespace corlune::shell
