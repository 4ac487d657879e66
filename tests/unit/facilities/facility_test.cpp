// The four facilities as the shell runs them: started by build_application on
// a stand-in backend (no display), called the way the gate calls them, and
// ended through the shell's exit and restart paths.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/embedded_assets.hpp"
#include "shell/api/application.hpp"
#include "shell/api/backend.hpp"
#include "shell/api/facility.hpp"
#include "shell/facilities/notification/notification_facility.hpp"
#include "shell/facilities/opener/opener_facility.hpp"
#include "shell/facilities/process/process_facility.hpp"
#include "shell/facilities/store/store_facility.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace corlune::shell;
using facilities_test::read_text;
using facilities_test::TempDir;

namespace {

// A backend without a toolkit: the loop runs posted work until quit() or
// until nothing is left (as if the last window had closed).
class StandInBackend : public Backend {
 public:
  // The given folder is what user_data_dir() reports; run_app's tests expect the application's
  // data folder beneath it.
  explicit StandInBackend(fs::path user_data) : user_data_(std::move(user_data)) {}
  // The host pointer is kept for run, so initialize must come before run.
  Result<void> initialize(BackendHost& host, const BackendConfig&) override {
    host_ = &host;
    return success();
  }
  // on_ready runs first, so anything posted during it is already queued. Each task is popped under
  // the lock but run outside it, so a task may post more without deadlocking. The loop ends when
  // quit_ is set or the queue is empty.
  void run() override {
    host_->on_ready();
    while (!quit_) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) break;
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      fn();
    }
  }
  // quit_ is read between tasks, so quit takes effect once the current task returns.
  void quit() override { quit_ = true; }
  // Posting always reports success and wakes nothing; tasks posted after run has returned are
  // never run.
  bool post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(fn));
    return true;
  }
  // main_ is captured at construction, so the constructing thread counts as the main thread.
  bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
  // Window, menu and script calls succeed without effect, and with_webview reports that no webview
  // exists.
  Result<void> create_window(const WindowSpec&, const std::string&,
                             const std::vector<ScriptInjection>&) override {
    return success();
  }
  Result<void> install_menu(const MenuBar&) override { return success(); }
  Result<void> evaluate_script(std::string_view, std::string) override { return success(); }
  bool with_webview(std::string_view, const std::function<void(NativeWebview&)>&) override {
    return false;
  }
  void shutdown(std::chrono::milliseconds) override {}
  fs::path user_data_dir() const override { return user_data_; }

 private:
  fs::path user_data_;
  BackendHost* host_ = nullptr;
  bool quit_ = false;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::thread::id main_ = std::this_thread::get_id();
};

// Records which resolver callback fired. pending() means neither did, which the tests use to show
// that a call was left unanswered.
struct Settled {
  bool resolved = false;
  bool rejected = false;
  Json value;
  std::string error;
  bool pending() const { return !resolved && !rejected; }
};

// Both callbacks hold the shared Settled, so the outcome stays readable after the call object is
// gone. The third NativeCall member is left default-built.
NativeCall make_call(std::string command, Json args, std::shared_ptr<Settled> out) {
  CallResolver resolver(
      [out](Json v) {
        out->resolved = true;
        out->value = std::move(v);
      },
      [out](std::string e) {
        out->rejected = true;
        out->error = std::move(e);
      });
  return NativeCall{CallMessage{std::move(command), std::move(args)}, resolver, {}};
}

struct CallOutcome {
  bool handled;
  std::shared_ptr<Settled> settled;
};

// handled is false when the facility does not take the command. The returned record is shared and
// may still be filled after handle returns.
CallOutcome call(Facility& f, const std::string& command, Json args = Json::object()) {
  auto out = std::make_shared<Settled>();
  bool handled = f.handle(make_call(command, std::move(args), out), CallerInfo{"main", "main"});
  return {handled, out};
}

// Builds the application with the four facilities on the stand-in backend;
// `during` runs as the start-up hook with the facilities, and the loop's
// result is returned.
struct Facilities {
  Facility* opener;
  Facility* store;
  Facility* process;
  Facility* notification;
};

// Raw pointers are taken before the unique_ptrs move into the builder and are used only inside the
// hook, while the application holds the facilities. The hook always returns success, and an ASSERT
// inside during leaves only that lambda. -100 marks a build failure; otherwise the event loop's
// status is returned.
int run_app(const fs::path& user_data, const std::function<void(Application&, Facilities&)>& during) {
  auto builder = new_application_builder(std::make_unique<StandInBackend>(user_data));
  auto opener = opener_facility();
  auto store = store_facility();
  auto process = process_facility();
  auto notification = notification_facility();
  Facilities f{opener.get(), store.get(), process.get(), notification.get()};
  builder.register_facility(std::move(opener))
      .register_facility(std::move(store))
      .register_facility(std::move(process))
      .register_facility(std::move(notification));
  builder.set_setup_hook([&](Application& app) -> Result<void> {
    during(app, f);
    return success();
  });
  auto context = corlune::context::build_app_context(corlune::context::make_embedded_asset_table());
  auto app = build_application(std::move(builder), std::move(context));
  if (!app) {
    ADD_FAILURE() << "build_application: " << app.error().debug;
    return -100;
  }
  return app.value().run_event_loop();
}

}  // namespace

// The restart path must flush pending store writes before the loop ends. The loop's status of -1
// is how a restart is signalled.
TEST(ProcessFacility, RestartWritesUnsavedStoreChangesFirst) {
  TempDir tmp;
  fs::path data_dir;
  std::shared_ptr<Settled> restart;
  const int status = run_app(tmp.path(), [&](Application& app, Facilities& f) {
    data_dir = app.data_dir();
    // Auto-save an hour away: only the exit flush can write this.
    auto load = call(*f.store, "load", {{"path", "device.json"}, {"options", {{"autoSave", 3600000}}}});
    ASSERT_TRUE(load.handled && load.settled->resolved) << load.settled->error;
    auto set = call(*f.store, "set",
                    {{"rid", load.settled->value}, {"key", "__corlune_device_id_v1"}, {"value", "0b7c"}});
    ASSERT_TRUE(set.settled->resolved) << set.settled->error;
    // Before the restart, the set value exists only in memory.
    EXPECT_FALSE(fs::exists(data_dir / "device.json"));
    auto r = call(*f.process, "restart");
    EXPECT_TRUE(r.handled);
    restart = r.settled;
  });
  EXPECT_EQ(status, -1) << "the loop should end asking for a restart";
  EXPECT_TRUE(restart && restart->pending()) << "a restart leaves its call unanswered";
  // The data folder is a fixed-named subfolder of the backend's user-data folder.
  EXPECT_EQ(data_dir, tmp.path() / "com.tarnwick.desktop");
  EXPECT_EQ(Json::parse(read_text(data_dir / "device.json")), (Json{{"__corlune_device_id_v1", "0b7c"}}));
}

// Only an integer code that fits is accepted. A missing code, a string, 1.5, 2^40 and null are
// each rejected while still reported as handled. Exit 7 then ends the loop, and the store file
// holding k shows that the flush ran before the end.
TEST(ProcessFacility, ExitEndsWithTheCodeAfterTheFlush) {
  TempDir tmp;
  fs::path data_dir;
  const int status = run_app(tmp.path(), [&](Application& app, Facilities& f) {
    data_dir = app.data_dir();
    auto load = call(*f.store, "load", {{"path", "s.json"}, {"options", {{"autoSave", 3600000}}}});
    call(*f.store, "set", {{"rid", load.settled->value}, {"key", "k"}, {"value", 1}});
    // Malformed codes are refused and end nothing.
    for (const Json& bad : {Json::object(), Json{{"code", "1"}}, Json{{"code", 1.5}},
                            Json{{"code", 1ll << 40}}, Json{{"code", nullptr}}}) {
      auto r = call(*f.process, "exit", bad);
      EXPECT_TRUE(r.handled);
      EXPECT_TRUE(r.settled->rejected) << bad.dump();
    }
    call(*f.process, "exit", {{"code", 7}});
  });
  EXPECT_EQ(status, 7);
  EXPECT_EQ(Json::parse(read_text(data_dir / "s.json")), (Json{{"k", 1}}));
}

// Command names are matched exactly, so Exit is unknown and its resolver is never touched. With
// nothing left queued, the loop ends with status 0.
TEST(ProcessFacility, OnlyExitAndRestartAreKnown) {
  TempDir tmp;
  const int status = run_app(tmp.path(), [&](Application&, Facilities& f) {
    for (const char* cmd : {"relaunch", "kill", "Exit", ""}) {
      auto r = call(*f.process, cmd);
      EXPECT_FALSE(r.handled) << cmd;
      EXPECT_TRUE(r.settled->pending()) << cmd;
    }
  });
  EXPECT_EQ(status, 0);
}

// get answers an array of the stored value and true. A path climbing out of the data folder is
// rejected with a message containing "is not allowed", and no file appears outside. close is not
// answered by this facility.
TEST(StoreFacility, AnswersStoreCommandsAndLeavesOthersUnknown) {
  TempDir tmp;
  run_app(tmp.path(), [&](Application&, Facilities& f) {
    auto load = call(*f.store, "load", {{"path", "device.json"}});
    ASSERT_TRUE(load.settled->resolved);
    const Json rid = load.settled->value;
    EXPECT_TRUE(call(*f.store, "set", {{"rid", rid}, {"key", "a"}, {"value", {1, 2}}}).settled->resolved);
    auto get = call(*f.store, "get", {{"rid", rid}, {"key", "a"}});
    EXPECT_EQ(get.settled->value, Json::array({Json::array({1, 2}), true}));
    auto refused = call(*f.store, "load", {{"path", "../escape.json"}});
    EXPECT_TRUE(refused.handled);
    EXPECT_TRUE(refused.settled->rejected);
    EXPECT_NE(refused.settled->error.find("is not allowed"), std::string::npos);
    auto unknown = call(*f.store, "close", {{"rid", rid}});
    EXPECT_FALSE(unknown.handled);
    EXPECT_TRUE(unknown.settled->pending());
  });
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.json"));
}

TEST(OpenerFacility, OnlyCheckedAddressesReachTheLauncher) {
  std::vector<std::string> launched;
  std::optional<std::string> launch_error;
  // The opener is built directly with a launcher callback, so no application is needed. The error
  // string given to done becomes the rejection text word for word.
  OpenerFacility opener([&](const std::string& uri, std::function<void(std::optional<std::string>)> done) {
    launched.push_back(uri);
    done(launch_error);
  });

  auto ok = call(opener, "open", {{"path", "https://books.tarnwick.example/login"}});
  EXPECT_TRUE(ok.handled);
  EXPECT_TRUE(ok.settled->resolved);
  // Success resolves with null.
  EXPECT_EQ(ok.settled->value, nullptr);
  ASSERT_EQ(launched, std::vector<std::string>{"https://books.tarnwick.example/login"});

  launch_error = "no default application for https";
  auto failed = call(opener, "open", {{"path", "https://example.com/"}});
  EXPECT_TRUE(failed.settled->rejected);
  EXPECT_EQ(failed.settled->error, "no default application for https");

  launched.clear();
  // These are refused before the launcher runs: file and javascript schemes, an extra with
  // argument, a non-string or missing path, and arguments that are not an object.
  const std::vector<Json> refused = {
      {{"path", "file:///etc/passwd"}},
      {{"path", "javascript:alert(1)"}},
      {{"path", "https://example.com/"}, {"with", "xterm"}},
      {{"path", 42}},
      Json::object(),
      Json::array({"https://example.com/"}),
  };
  for (const auto& args : refused) {
    auto r = call(opener, "open", args);
    EXPECT_TRUE(r.handled) << args.dump();
    EXPECT_TRUE(r.settled->rejected) << args.dump();
    EXPECT_FALSE(r.settled->error.empty());
  }
  EXPECT_TRUE(launched.empty());

  // Other command names, including Open with a capital, are unknown and launch nothing.
  for (const char* cmd : {"execute", "spawn", "kill", "stdin_write", "Open"}) {
    auto r = call(opener, cmd, {{"path", "https://example.com/"}});
    EXPECT_FALSE(r.handled) << cmd;
    EXPECT_TRUE(r.settled->pending());
  }
  EXPECT_TRUE(launched.empty());
}

TEST(NotificationFacility, RefusesMalformedOptionsAndUnknownCommands) {
  TempDir tmp;
  run_app(tmp.path(), [&](Application&, Facilities& f) {
    // options must be an object with a string title, and a body or icon that is present must be a
    // string.
    const std::vector<Json> bad = {
        Json::object(),
        {{"options", "just a title"}},
        {{"options", Json::object()}},
        {{"options", {{"title", 5}}}},
        {{"options", {{"title", "t"}, {"body", Json::array()}}}},
        {{"options", {{"title", "t"}, {"icon", 1}}}},
    };
    for (const auto& args : bad) {
      auto r = call(*f.notification, "notify", args);
      EXPECT_TRUE(r.handled) << args.dump();
      EXPECT_TRUE(r.settled->rejected) << args.dump();
    }
    for (const char* cmd : {"cancel", "get_active", "register_listener", "show", "batch",
                            "permission_state", "Notify"}) {
      auto r = call(*f.notification, cmd);
      EXPECT_FALSE(r.handled) << cmd;
      EXPECT_TRUE(r.settled->pending()) << cmd;
    }
  });
}
