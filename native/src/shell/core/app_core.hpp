#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/access_gate.hpp"
#include "context/app_context.hpp"
#include "shell/api/application.hpp"
#include "shell/api/backend.hpp"
#include "shell/api/facility.hpp"
#include "shell/core/events.hpp"
#include "shell/core/worker_pool.hpp"

namespace corlune::shell {

// Names shared by the core and the backend's bridge transport.
inline constexpr std::string_view kBridgeWorldName = "corlune-bridge";
inline constexpr std::string_view kBridgeHandlerName = "corluneBridge";

// The running application's state. Owned through ApplicationHandle copies.
class AppCore : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(std::unique_ptr<Backend> backend, context::AppContext context);
  ~AppCore() override;

  // BackendHost
  void on_ready() override;
  void on_page_call(PageCall call) override;
  void on_document_committed(std::string_view webview_label) override;
  void on_menu_selection(std::string_view id) override;
  void on_window_closed(std::string_view label) override;
  context::AssetResponse serve_app_request(std::string_view url,
                                           std::string_view webview_url) override;

  Backend& backend() { return *backend_; }
  const context::AppContext& context() const { return context_; }
  const BackendConfig& config() const { return config_; }
  EventRegistry& events() { return events_; }
  WorkerPool& workers() { return workers_; }

  // The scripts every top-level document of a window gets, in order: the
  // bridge, the facilities' scripts, the global script API, the page scripts.
  std::vector<ScriptInjection> document_scripts(const WindowSpec& spec) const;
  // The bridge's relay for the backend's own script world, key included.
  std::string bridge_relay_script() const;

  Result<void> deliver_event(std::string_view webview_label, std::string_view event,
                             const Json& payload);
  Result<AppWindow> build_window(const WindowSpec& spec);
  bool has_window(std::string_view label) const;

  MenuOps& menu_ops() { return *menu_ops_; }
  std::optional<MenuBar> current_menu;
  std::vector<MenuEventHandler> menu_handlers;

  // Exit and restart requests.
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart_requested{false};
  void request_quit();

  // Start-up, in build_application.
  Result<void> initialize_backend();
  Result<void> start_facilities(std::vector<std::unique_ptr<Facility>> registered);
  CommandHandler command_handler;
  SetupHook setup_hook;
  void facilities_before_exit();

 private:
  struct WindowRecord {
    std::unique_ptr<std::mutex> mutex;
    std::string label;
  };

  std::unique_ptr<Backend> backend_;
  context::AppContext context_;
  BackendConfig config_;
  std::unique_ptr<context::GuardedAuthority> authority_;
  context::InvocationKey invocation_key_;
  std::vector<std::unique_ptr<Facility>> facilities_;
  std::map<std::string, context::Facility, std::less<>> gate_facilities_;
  context::GateHandlers gate_handlers_;
  std::map<std::string, WindowRecord, std::less<>> windows_;
  EventRegistry events_;
  WorkerPool workers_;
  std::shared_ptr<MenuOps> menu_ops_;
  CallerInfo current_caller_;
  bool setup_ran_ = false;
};

struct HandleCore {
  static const std::shared_ptr<AppCore>& of(const ApplicationHandle& app) { return app.core_; }
};

// The core behind a handle (null for a handle to no application): for the
// core's built-in facilities and the core's tests. Facilities outside the
// core use the handle's own methods.
inline const std::shared_ptr<AppCore>& core_of(const ApplicationHandle& app) {
  return HandleCore::of(app);
}

}  // namespace corlune::shell
