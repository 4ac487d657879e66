#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/api/backend.hpp"

namespace corlune::shell {

// One GtkApplication with GtkApplicationWindows holding one WebKitWebView
// each, sharing one persistent network session.
class GtkBackend : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  Result<void> initialize(BackendHost& host, const BackendConfig& config) override;
  void run() override;
  void quit() override;
  bool post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  Result<void> create_window(const WindowSpec& spec, const std::string& start_url,
                             const std::vector<ScriptInjection>& scripts) override;
  Result<void> install_menu(const MenuBar& bar) override;
  Result<void> evaluate_script(std::string_view webview_label, std::string script) override;
  bool with_webview(std::string_view window_label,
                    const std::function<void(NativeWebview&)>& task) override;
  void shutdown(std::chrono::milliseconds budget) override;
  std::filesystem::path user_data_dir() const override;

 private:
  struct Window;
  Window* find(std::string_view label);
  Window* active_window();
  void on_activate();
  void on_window_destroyed(const std::string& label);
  void on_scheme_request(WebKitURISchemeRequest* request);
  gboolean on_script_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  gboolean on_decide_policy(Window& w, WebKitPolicyDecision* decision, int type);
  bool on_app_scheme(std::string_view url) const;
  void add_actions();
  void perform(StandardAction action);
  void return_focus_to_webview();
  int menubar_height();

  BackendHost* host_ = nullptr;
  BackendConfig config_;
  std::thread::id main_thread_;
  GtkApplication* app_ = nullptr;
  WebKitNetworkSession* session_ = nullptr;
  // The bus connection the application registered on; kept so its name can
  // be released after the application itself has let go of it.
  GDBusConnection* bus_ = nullptr;
  bool activated_ = false;
  std::atomic<bool> loop_ended_{false};
  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::vector<std::string> installed_accels_;
};

}  // namespace corlune::shell
