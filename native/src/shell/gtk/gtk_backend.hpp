// The shell's backend on GTK 4 and WebKitGTK 6.0: the class the core drives.
// Its members are defined by concern: the application, its loop and shutdown
// in gtk_backend.cpp, the windows in window.cpp, the app scheme in
// app_scheme.cpp, the menus in menus.cpp.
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
  // One window with its web view, defined in window.hpp for the backend's
  // own files.
  struct Window;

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
  void on_activate();
  // Windows (window.cpp).
  Window* find_window(std::string_view label);
  void on_window_destroyed(const std::string& label);
  // The app scheme (app_scheme.cpp).
  void register_app_scheme();
  void on_scheme_request(WebKitURISchemeRequest* request);
  bool is_app_scheme_url(std::string_view url) const;
  // Menus (menus.cpp).
  void add_menu_actions();
  Window* active_window();
  void perform_standard_action(StandardAction action);
  void return_focus_to_webview();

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
