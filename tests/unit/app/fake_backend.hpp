#pragma once
// A backend of the shell layer without a display: it records what the core
// asks of the platform and can be told to fail any step.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/api/backend.hpp"
#include "shell/api/menu.hpp"

namespace app_test {

// What the next backend made by make_platform_backend() (or make_fake())
// does. Set it before start-up; in a death test, inside the statement.
struct FakeScript {
  std::optional<corlune::shell::ShellError> fail_initialize;
  std::optional<corlune::shell::ShellError> fail_create_window;
  std::optional<corlune::shell::ShellError> fail_install_menu;
  int installs_before_failure = 0;  // installs that still succeed
  // Menu operations that fail: menu_entries of these nested menus,
  // menu_item_text of these items, or the named operation.
  std::set<const corlune::shell::MenuNode*> fail_entries_of;
  std::set<const corlune::shell::MenuNode*> fail_text_of;
  bool fail_new_custom_item = false;
  bool fail_take = false;
  bool fail_insert = false;
  bool fail_evaluate = false;
  // Run while the loop is "running", after the ready call.
  std::function<void(corlune::shell::BackendHost&)> while_running;
  // When set, every record line is also appended to this file (death tests
  // run in a child process).
  std::filesystem::path log_file;
};

struct FakeWindow {
  corlune::shell::WindowSpec spec;
  std::string start_url;
  std::vector<corlune::shell::ScriptInjection> scripts;
};

// What the backend saw, in order.
struct FakeRecord {
  std::vector<std::string> calls;  // "initialize", "install_menu", "create_window main", ...
  std::vector<std::string> installed_menus;  // rendered with render_menu()
  std::vector<FakeWindow> windows;
  std::vector<std::pair<std::string, std::string>> scripts_run;  // (webview, script)
  corlune::shell::BackendConfig config;
};

FakeScript& fake_script();
FakeRecord& fake_record();
void reset_fake();

std::unique_ptr<corlune::shell::Backend> make_fake();
// Runs what was posted to the main thread of the latest fake backend.
void run_posted();

// "Label[item|-|custom:id:Label|Nested[...]]" for every entry of the bar.
std::string render_menu(const corlune::shell::MenuBar& bar);

}  // namespace app_test
