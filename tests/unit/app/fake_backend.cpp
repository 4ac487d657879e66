/*
 * Implements a display-less shell backend for the app tests: each backend call is noted as a line
 * in a shared record, and a shared script decides which calls return an error. The script and the
 * record are function-local statics reached through script_storage and record_storage, and
 * reset_fake clears both together. note appends each line under one mutex to the record and, when
 * a log path is set, to a file that a death-test parent can read afterwards. FakeBackend queues
 * posted closures under a lock and runs them in drain, and run_posted reaches the most recently
 * constructed backend through g_latest. Menu operations go through FaultyMenuOps, which forwards
 * to the model's own operations unless the script marks a node or operation to fail.
 */
#include "fake_backend.hpp"

#include <fstream>
#include <mutex>
#include <thread>

namespace app_test {

namespace shell = corlune::shell;

namespace {

// Guards the call list and the log-file append in note; the other record fields are written
// without it.
std::mutex g_mutex;

// A function-local static is built on first use, so the script exists whatever order other files'
// static objects are built in.
FakeScript& script_storage() {
  static FakeScript s;
  return s;
}

FakeRecord& record_storage() {
  static FakeRecord r;
  return r;
}

// The file is opened and closed for each line, so every line is flushed to disk before a
// death-test child exits.
void note(const std::string& line) {
  std::lock_guard lock(g_mutex);
  record_storage().calls.push_back(line);
  if (!script_storage().log_file.empty()) {
    std::ofstream(script_storage().log_file, std::ios::app) << line << '\n';
  }
}

// Declared ahead because render_entry and render_entries call each other for nested menus.
std::string render_entries(const std::vector<shell::MenuEntry>& entries);

// A nested menu renders as its text followed by its children in brackets, e.g. a menu "File"
// holding "Open" and a separator gives "File[Open|-]". Custom, check and icon items carry their
// kind and id so tests can tell them apart.
std::string render_entry(const shell::MenuEntry& e) {
  switch (e.kind()) {
    case shell::MenuEntryKind::NestedMenu:
      return e.text() + "[" + render_entries(e.node()->children) + "]";
    case shell::MenuEntryKind::StandardItem:
      return e.standard_action() == shell::StandardAction::Separator ? "-" : e.text();
    case shell::MenuEntryKind::CustomItem:
      return "custom:" + e.id() + ":" + e.text();
    case shell::MenuEntryKind::CheckItem:
      return "check:" + e.id() + ":" + e.text();
    case shell::MenuEntryKind::IconItem:
      return "icon:" + e.id() + ":" + e.text();
  }
  // Reached only if kind() holds a value that matches none of the cases above.
  return "?";
}

// Entries are joined with "|" and no leading or trailing bar, so an empty list gives an empty
// string.
std::string render_entries(const std::vector<shell::MenuEntry>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += "|";
    out += render_entry(entries[i]);
  }
  return out;
}

// Every scripted menu failure carries this prefix, e.g. "menu operation failed: new custom item",
// which tests compare against.
shell::ShellError menu_error(const std::string& what) {
  return shell::ShellError::make("menu operation failed: " + what);
}

// The model's own operations with the failures the script asks for.
class FaultyMenuOps : public shell::ModelMenuOps {
 public:
  // Top-level bar entries are never failed by the script; only nested menus can be.
  shell::Result<std::vector<shell::MenuEntry>> menu_entries(const shell::MenuBar& bar) override {
    return ModelMenuOps::menu_entries(bar);
  }
  shell::Result<std::vector<shell::MenuEntry>> menu_entries(
      const shell::MenuEntry& nested) override {
    // Failures are keyed by node pointer, so only that exact menu fails, not another with the same
    // text.
    if (script_storage().fail_entries_of.count(nested.node().get())) {
      return menu_error("entries of " + nested.text());
    }
    return ModelMenuOps::menu_entries(nested);
  }
  shell::Result<std::string> menu_item_text(const shell::MenuEntry& item) override {
    if (script_storage().fail_text_of.count(item.node().get())) {
      return menu_error("text of " + item.text());
    }
    return ModelMenuOps::menu_item_text(item);
  }
  shell::Result<shell::MenuEntry> new_custom_item(
      const std::string& id, const std::string& label, bool enabled,
      const std::optional<std::string>& accelerator) override {
    // The failure returns before note, so a failed creation leaves no "new_custom_item" line; a
    // successful one records id, label, enabled state and whether an accelerator was given, word
    // for word.
    if (script_storage().fail_new_custom_item) return menu_error("new custom item");
    note("new_custom_item " + id + " " + label + (enabled ? " enabled" : " disabled") +
         (accelerator ? " accel" : " no-accel"));
    return ModelMenuOps::new_custom_item(id, label, enabled, accelerator);
  }
  shell::Result<shell::MenuEntry> take_menu_entry_at(const shell::MenuEntry& nested,
                                                     std::size_t position) override {
    if (script_storage().fail_take) return menu_error("take");
    return ModelMenuOps::take_menu_entry_at(nested, position);
  }
  shell::Result<void> insert_menu_entry(const shell::MenuEntry& nested, shell::MenuEntry entry,
                                        std::size_t position) override {
    if (script_storage().fail_insert) return menu_error("insert");
    return ModelMenuOps::insert_menu_entry(nested, std::move(entry), position);
  }
};

class FakeBackend;
// Set by every constructor and cleared only if that same backend is destroyed, so once the latest
// backend is gone run_posted does nothing, even if an older one is still alive.
FakeBackend* g_latest = nullptr;

class FakeBackend : public shell::Backend {
 public:
  FakeBackend() { g_latest = this; }
  ~FakeBackend() override {
    if (g_latest == this) g_latest = nullptr;
  }
  shell::Result<void> initialize(shell::BackendHost& host,
                                 const shell::BackendConfig& config) override {
    // Noted before the failure check, so a failed initialize still records "initialize" but leaves
    // host_, config and the main thread unset.
    note("initialize");
    if (script_storage().fail_initialize) return *script_storage().fail_initialize;
    host_ = &host;
    record_storage().config = config;
    main_thread_ = std::this_thread::get_id();
    return shell::success();
  }
  // run relies on initialize having set host_. It reports ready, runs the posted work, then,
  // unless quit was called by then, runs the script's while_running callback and drains again. It
  // never blocks waiting for quit.
  void run() override {
    note("run");
    host_->on_ready();
    drain();
    if (script_storage().while_running && !quit_) {
      script_storage().while_running(*host_);
      drain();
    }
    note("loop ended");
  }
  // Only sets a flag that run reads before the while_running step; it does not stop a drain in
  // progress.
  void quit() override {
    note("quit");
    quit_ = true;
  }
  // Every post is accepted; the work runs only when drain is called, on whichever thread calls it.
  bool post(std::function<void()> fn) override {
    std::lock_guard lock(post_mutex_);
    posted_.push_back(std::move(fn));
    return true;
  }
  // main_thread_ is the thread that called initialize; before that it holds a default id, which
  // matches no running thread.
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  shell::Result<void> create_window(const shell::WindowSpec& spec, const std::string& start_url,
                                    const std::vector<shell::ScriptInjection>& scripts) override {
    note("create_window " + spec.label);
    if (script_storage().fail_create_window) return *script_storage().fail_create_window;
    record_storage().windows.push_back(FakeWindow{spec, start_url, scripts});
    return shell::success();
  }
  shell::Result<void> install_menu(const shell::MenuBar& bar) override {
    note("install_menu " + render_menu(bar));
    // installs_ counts every call, failed or not, and calls is noted either way. With
    // installs_before_failure = 1 the first install sees earlier 0 and succeeds, and every later
    // one sees 1 or more and fails.
    const int earlier = installs_++;
    if (script_storage().fail_install_menu && earlier >= script_storage().installs_before_failure) {
      return *script_storage().fail_install_menu;
    }
    record_storage().installed_menus.push_back(render_menu(bar));
    return shell::success();
  }
  shell::Result<void> evaluate_script(std::string_view webview_label,
                                      std::string script) override {
    // The error text is fixed here rather than taken from the script.
    if (script_storage().fail_evaluate) return shell::ShellError::make("webview is gone");
    record_storage().scripts_run.emplace_back(std::string(webview_label), std::move(script));
    return shell::success();
  }
  // No native webview exists, so a task handed here is never run.
  bool with_webview(std::string_view, const std::function<void(shell::NativeWebview&)>&) override {
    return false;
  }
  void shutdown(std::chrono::milliseconds) override { note("shutdown"); }
  // A fresh FaultyMenuOps each time; it keeps no state and reads the shared script on every call.
  std::shared_ptr<shell::MenuOps> menu_ops() override { return std::make_shared<FaultyMenuOps>(); }
  std::filesystem::path user_data_dir() const override {
    return std::filesystem::temp_directory_path() / "corlune-app-test-data";
  }

 // The queue is swapped out under the lock and the batch runs without it, so a posted function may
 // post again. The loop repeats until a swap finds nothing, so work posted during a batch also
 // runs before drain returns.
 void drain() {
    for (;;) {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lock(post_mutex_);
        batch.swap(posted_);
      }
      if (batch.empty()) return;
      for (auto& fn : batch) fn();
    }
  }

 private:
  shell::BackendHost* host_ = nullptr;
  std::thread::id main_thread_;
  bool quit_ = false;
  int installs_ = 0;
  std::mutex post_mutex_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace

FakeScript& fake_script() { return script_storage(); }
FakeRecord& fake_record() { return record_storage(); }
// A backend made earlier keeps its own counters, such as installs_ and quit_.
void reset_fake() {
  script_storage() = FakeScript{};
  record_storage() = FakeRecord{};
}

std::unique_ptr<shell::Backend> make_fake() { return std::make_unique<FakeBackend>(); }

// Runs the posted work on the calling thread.
void run_posted() {
  if (g_latest) g_latest->drain();
}

std::string render_menu(const shell::MenuBar& bar) { return render_entries(bar.node()->children); }

}  // namespace app_test

// The platform backend of the test programs: run() starts on the fake.
std::unique_ptr<corlune::shell::Backend> corlune::shell::make_platform_backend() {
  // In these test programs, each backend the app asks for is a new fake that becomes g_latest.
  return app_test::make_fake();
}
