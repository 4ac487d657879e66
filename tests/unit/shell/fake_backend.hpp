#pragma once

// A backend without a display, for unit tests of the shell core and of the
// system's code. It records what the core asks of the platform; posted work
// runs when the test (or run()) drains the queue.
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/api/backend.hpp"

namespace corlune::shell::testing {

struct FakeWindow {
  WindowSpec spec;
  std::string start_url;
  std::vector<ScriptInjection> scripts;
  bool closed = false;
};

// Shared between the test and the backend the builder owns.
struct FakeState {
  BackendHost* host = nullptr;
  BackendConfig config;
  std::thread::id main_thread = std::this_thread::get_id();
  // Set before build_application to fail there, as a missing display does.
  std::optional<ShellError> initialize_error;
  std::optional<ShellError> install_menu_error;
  std::optional<ShellError> create_window_error;
  std::shared_ptr<MenuOps> menu_ops;  // nullptr: the model's own
  // The platform's per-user data folder; data_dir() adds the identifier.
  std::filesystem::path user_data_dir = "/nonexistent/fake-data";

  std::vector<FakeWindow> windows;
  std::vector<MenuBar> installed_menus;
  std::vector<std::pair<std::string, std::string>> evaluated;  // (webview, script)
  int ready_calls = 0;
  int quit_calls = 0;
  bool shut_down = false;
  bool loop_ended = false;

  std::mutex mutex;
  std::deque<std::function<void()>> queue;

  // Runs queued work on the calling thread until the queue is empty.
  int drain() {
    int n = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) return n;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      fn();
      ++n;
    }
  }
};

class FakeBackend : public Backend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}

  Result<void> initialize(BackendHost& host, const BackendConfig& config) override {
    state_->host = &host;
    state_->config = config;
    if (state_->initialize_error) return *state_->initialize_error;
    return success();
  }
  // Calls on_ready, then runs posted work until quit() (or nothing is left).
  void run() override {
    ++state_->ready_calls;
    state_->host->on_ready();
    while (state_->quit_calls == 0 && state_->drain() > 0) {
    }
    state_->loop_ended = true;
  }
  void quit() override { ++state_->quit_calls; }
  bool post(std::function<void()> fn) override {
    std::lock_guard lock(state_->mutex);
    if (state_->loop_ended) return false;
    state_->queue.push_back(std::move(fn));
    return true;
  }
  bool is_main_thread() const override { return std::this_thread::get_id() == state_->main_thread; }
  Result<void> create_window(const WindowSpec& spec, const std::string& start_url,
                             const std::vector<ScriptInjection>& scripts) override {
    if (state_->create_window_error) return *state_->create_window_error;
    state_->windows.push_back({spec, start_url, scripts, false});
    return success();
  }
  Result<void> install_menu(const MenuBar& bar) override {
    if (state_->install_menu_error) return *state_->install_menu_error;
    state_->installed_menus.push_back(bar);
    return success();
  }
  Result<void> evaluate_script(std::string_view webview_label, std::string script) override {
    state_->evaluated.emplace_back(std::string(webview_label), std::move(script));
    return success();
  }
  bool with_webview(std::string_view, const std::function<void(NativeWebview&)>&) override {
    return false;
  }
  void shutdown(std::chrono::milliseconds) override { state_->shut_down = true; }
  std::shared_ptr<MenuOps> menu_ops() override { return state_->menu_ops; }
  std::filesystem::path user_data_dir() const override { return state_->user_data_dir; }

 private:
  std::shared_ptr<FakeState> state_;
};

}  // namespace corlune::shell::testing
