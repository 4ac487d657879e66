/*
 * Builds the shell application on a fake backend and checks it from the outside: FakeState, shared
 * by test and backend, records windows, injected scripts, menus and evaluated script, and its host
 * pointer lets the test invoke host callbacks such as on_ready, on_page_call or on_window_closed.
 * Each test builds from a builder holding two recording facilities and a context whose access
 * table admits a fixed list of commands from the local origin in a window labelled main. page_call
 * sends a call through the bridge as a page would and returns an Outcome showing whether and how
 * the resolver settled. Work posted to the main thread waits until the test calls drain.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "context/access_gate.hpp"
#include "shell/api/application.hpp"
#include "shell/api/facility.hpp"
#include "shell/core/app_core.hpp"
#include "shell/fake_backend.hpp"

namespace corlune::shell {
namespace {

using testing::FakeBackend;
using testing::FakeState;

// The page address new windows start at, and the origin page_call claims by default, which passes
// the local-origin rule.
constexpr const char* kWrapperUrl = "corlune://localhost/index.html";
constexpr const char* kWrapperOrigin = "corlune://localhost";

// Admits a command from the local origin in any window whose label matches the pattern main; the
// two trailing fields are left empty.
context::CommandAccessRule local_main_rule() {
  return context::CommandAccessRule{context::LocalOrigin{},
                                    {*context::parse_label_pattern("main")}, {}, std::nullopt};
}

context::AppContext make_context() {
  context::AppContext c;
  c.shell_config.identifier = "com.example.shelltest";
  c.shell_config.product_name = "Corlune";
  // Only rec2 has plugin settings, so rec1 starts with null.
  c.shell_config.plugins["rec2"] = Json{{"endpoints", {"https://x.example/u"}}};
  c.package_identity.name = "Corlune";
  c.package_identity.version = *context::parse_semantic_version("0.4.28");
  c.global_api_scripts = std::vector<std::string_view>{"/*global-1*/", "/*global-2*/"};
  auto& allowed = c.access_authority.allowed;
  // Each key here is admitted; some have no handler behind them, so their calls pass the gate and
  // fail later, while capture_window is missing and so refused by the gate.
  for (const char* key : {"plugin:rec1|ping", "plugin:rec1|nope", "plugin:absent|x",
                          "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                          "plugin:app|version", "local_cmd", "plugin:thrower|throw",
                          "plugin:thrower|throw_other", "plugin:thrower|settle_then_throw"}) {
    allowed[key] = {local_main_rule()};
  }
  c.access_authority.has_own_manifest = true;
  return c;
}

// Shared through shared_ptr so the test can still read it after the facilities have been moved
// into the builder.
struct Log {
  std::vector<std::string> events;  // "start:<name>", "exit:<name>"
  std::vector<Json> settings;
  std::vector<CallerInfo> callers;
};

class RecordingFacility : public Facility {
 public:
  RecordingFacility(std::string name, std::shared_ptr<Log> log, bool fail = false)
      : name_(std::move(name)), log_(std::move(log)), fail_(fail) {}
  std::string name() const override { return name_; }
  // Records its start and, when built to fail, returns an error whose debug part is ENOSPC.
  Result<void> start(const Json& settings, ApplicationHandle) override {
    log_->events.push_back("start:" + name_);
    log_->settings.push_back(settings);
    if (fail_) return ShellError::make("no room", "ENOSPC");
    return success();
  }
  // Logs the caller of each routed call, answers only ping by echoing its arguments under pong,
  // and returns false for anything else, which the shell turns into a not-found error.
  bool handle(NativeCall&& call, const CallerInfo& caller) override {
    log_->callers.push_back(caller);
    if (call.message.command != "ping") return false;
    call.resolver.resolve(Json{{"pong", call.message.args}});
    return true;
  }
  std::optional<std::string> init_script() const override { return "/*init-" + name_ + "*/"; }
  void before_exit() override { log_->events.push_back("exit:" + name_); }

 private:
  std::string name_;
  std::shared_ptr<Log> log_;
  bool fail_;
};

// A facility whose commands run as tasks that end with an exception.
class ThrowingFacility : public Facility {
 public:
  explicit ThrowingFacility(std::shared_ptr<std::vector<TaskHandle>> tasks)
      : tasks_(std::move(tasks)) {}
  std::string name() const override { return "thrower"; }
  // Keeps the handle given at start; handle needs it to spawn tasks.
  Result<void> start(const Json&, ApplicationHandle app) override {
    app_.emplace(std::move(app));
    return success();
  }
  bool handle(NativeCall&& call, const CallerInfo&) override {
    // Each call becomes one task tied to the call's resolver; handle returns true at once and the
    // call settles from the task.
    tasks_->push_back(app_->spawn_async_task(
        call.resolver, [command = call.message.command, resolver = call.resolver] {
          // settle_then_throw resolves first and then throws; its case expects the resolved value,
          // so the later exception does not override a settled call.
          if (command == "settle_then_throw") resolver.resolve("settled first");
          // An int is not a std::exception, so its rejection text falls back to unknown exception.
          if (command == "throw_other") throw 42;
          throw std::runtime_error("disk on fire");
        }));
    return true;
  }

 private:
  std::shared_ptr<std::vector<TaskHandle>> tasks_;
  std::optional<ApplicationHandle> app_;
};

// Filled in by whichever resolver callback runs; settled stays false for a call the shell drops.
struct Outcome {
  bool settled = false;
  bool ok = false;
  Json value;
  std::string error;
};

std::string invocation_key(const FakeState& st) {
  std::smatch m;
  // Pulls the 32-hex-digit invocation key out of the relay script; an empty string means no key
  // was found. The regex is static so it is compiled once.
  static const std::regex re("KEY = '([0-9a-f]{32})'");
  if (!std::regex_search(st.config.bridge_relay_script, m, re)) return {};
  return m[1];
}

// The arguments of a page call as the bridge carries them: JSON text, or
// nothing until the shell asks.
struct Args {
  // The default argument becomes the JSON text of an empty object; raw passes text unchecked, and
  // held leaves no text so the shell must ask for it through request_args.
  Args(Json value = Json::object()) : text(value.dump()) {}
  static Args raw(std::string text) {
    Args a;
    a.text = std::move(text);
    return a;
  }
  static Args held() {
    Args a;
    a.text.reset();
    return a;
  }
  std::optional<std::string> text;
};

std::shared_ptr<Outcome> page_call(FakeState& st, std::string key, Args args = {},
                                   std::string origin = kWrapperOrigin, std::string label = "main",
                                   std::optional<std::string> inv = std::nullopt,
                                   std::function<void()> request_args = nullptr) {
  // The Outcome is shared with both resolver callbacks, so it stays valid for a call that settles
  // later on a task.
  auto out = std::make_shared<Outcome>();
  context::CallResolver resolver(
      [out](Json v) {
        out->settled = true;
        out->ok = true;
        out->value = std::move(v);
      },
      [out](std::string e) {
        out->settled = true;
        out->error = std::move(e);
      });
  // The invocation key defaults to the real one read from the relay, so only tests that pass inv
  // send a wrong key.
  st.host->on_page_call(PageCall{
      label, context::IncomingCall{std::move(key), label, std::move(origin),
                                   inv ? *inv : invocation_key(st),
                                   args.text ? std::optional<std::string_view>(*args.text)
                                             : std::nullopt,
                                   std::move(request_args), std::move(resolver)}});
  return out;
}

struct Fixture : public ::testing::Test {
  // Each test gets a fresh state and log; builder registers rec1 before rec2, which fixes their
  // start and script order.
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  std::shared_ptr<Log> log = std::make_shared<Log>();

  ApplicationBuilder builder() {
    auto b = new_application_builder(std::make_unique<FakeBackend>(state));
    b.register_facility(std::make_unique<RecordingFacility>("rec1", log));
    b.register_facility(std::make_unique<RecordingFacility>("rec2", log));
    return b;
  }
};

using ApplicationTest = Fixture;

TEST_F(ApplicationTest, FacilitiesStartInRegistrationOrderAfterTheBuiltIns) {
  auto app = build_application(builder(), make_context());
  ASSERT_TRUE(app.ok()) << app.error().debug;
  // Only registered facilities write to the log, so the two entries show them started in
  // registration order.
  EXPECT_EQ(log->events, (std::vector<std::string>{"start:rec1", "start:rec2"}));
  // Each gets its own entry of the plugin settings, or null.
  ASSERT_EQ(log->settings.size(), 2u);
  EXPECT_TRUE(log->settings[0].is_null());
  EXPECT_EQ(log->settings[1], (Json{{"endpoints", {"https://x.example/u"}}}));
  // The built-ins answer too.
  auto v = page_call(*state, "plugin:app|version");
  ASSERT_TRUE(v->settled);
  EXPECT_EQ(v->value, "0.4.28");
}

TEST_F(ApplicationTest, BackendFailureIsAnErrorAndStartsNothing) {
  // With the backend failing to initialise, the build returns that error's debug text and neither
  // starts facilities nor installs a menu.
  state->initialize_error = ShellError::make("failed to open a display", "gtk_init_check failed");
  auto app = build_application(builder(), make_context());
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().debug, "gtk_init_check failed");
  EXPECT_TRUE(log->events.empty());
  EXPECT_TRUE(state->installed_menus.empty());
}

TEST_F(ApplicationTest, FailedFacilityStartStopsTheBuildAndNamesIt) {
  auto b = new_application_builder(std::make_unique<FakeBackend>(state));
  b.register_facility(std::make_unique<RecordingFacility>("rec1", log));
  b.register_facility(std::make_unique<RecordingFacility>("bad", log, true));
  b.register_facility(std::make_unique<RecordingFacility>("late", log));
  auto app = build_application(std::move(b), make_context());
  ASSERT_FALSE(app.ok());
  EXPECT_NE(app.error().display.find("bad"), std::string::npos);
  EXPECT_NE(app.error().debug.find("ENOSPC"), std::string::npos);
  // Starting stops at the first failure: late is never started.
  EXPECT_EQ(log->events, (std::vector<std::string>{"start:rec1", "start:bad"}));
}

TEST_F(ApplicationTest, StandardMenuIsInstalledAtBuild) {
  auto app = build_application(builder(), make_context());
  ASSERT_TRUE(app.ok());
  ASSERT_EQ(state->installed_menus.size(), 1u);
  auto current = app.value().current_application_menu();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(*current, state->installed_menus[0]);
  // Walks from the application menu to the entries of its first submenu; the first of those is the
  // About item.
  auto first = app.value().menu_entries(app.value().menu_entries(*current).value()[0]).value();
  EXPECT_EQ(app.value().menu_item_text(first[0]).value(), "&About");
}

TEST_F(ApplicationTest, SetupHookRunsOnceAndBuildsTheWindowWithScriptsInOrder) {
  auto b = builder();
  int hook_runs = 0;
  b.set_setup_hook([&](Application& app) -> Result<void> {
    ++hook_runs;
    auto w = app.new_window_builder("main")
                 .set_window_title("Corlune")
                 .set_window_size(1280, 900)
                 .add_page_script({"/*page-1*/", true})
                 .add_page_script({"/*page-2*/", true})
                 .build_window();
    if (!w) return w.error();
    return success();
  });
  auto app = build_application(std::move(b), make_context());
  ASSERT_TRUE(app.ok());
  // The setup hook runs on the first ready signal only; the second must not build another window.
  state->host->on_ready();
  state->host->on_ready();  // a second launch activates again
  EXPECT_EQ(hook_runs, 1);
  ASSERT_EQ(state->windows.size(), 1u);
  const auto& w = state->windows[0];
  EXPECT_EQ(w.start_url, kWrapperUrl);
  EXPECT_EQ(w.spec.title, "Corlune");
  std::vector<std::string> order;
  for (const auto& s : w.scripts) {
    // The bridge script is recognised by two markers it contains; every other script is compared
    // by its source.
    if (s.source.find("__SHELL_INTERNALS__") != std::string::npos &&
        s.source.find("'__corlune_bridge_call'") != std::string::npos) {
      order.push_back("bridge");
    } else {
      order.push_back(s.source);
    }
    EXPECT_TRUE(s.main_frame_only);
  }
  // Order: bridge, facility init scripts in registration order, global API scripts, then the
  // window's page scripts, all for the main frame only.
  EXPECT_EQ(order, (std::vector<std::string>{"bridge", "/*init-rec1*/", "/*init-rec2*/",
                                             "/*global-1*/", "/*global-2*/", "/*page-1*/",
                                             "/*page-2*/"}));
  // The key lives only in the relay, never in a page-world script.
  const std::string key = invocation_key(*state);
  ASSERT_EQ(key.size(), 32u);
  for (const auto& s : w.scripts) EXPECT_EQ(s.source.find(key), std::string::npos);

  // A second window under the same label is refused.
  EXPECT_FALSE(app.value().new_window_builder("main").build_window().ok());
}

TEST_F(ApplicationTest, PageCallsAreRoutedOrRefusedByTheGate) {
  auto app = build_application(builder(), make_context());
  ASSERT_TRUE(app.ok());

  // The call has settled by the time page_call returns, since ping resolves inside handle.
  auto ping = page_call(*state, "plugin:rec1|ping", Json{{"n", 1}});
  ASSERT_TRUE(ping->settled);
  EXPECT_EQ(ping->value, (Json{{"pong", {{"n", 1}}}}));
  ASSERT_FALSE(log->callers.empty());
  EXPECT_EQ(log->callers.back().webview_label, "main");

  struct Case {
    const char* key;
    const char* origin;
    const char* label;
    const char* error;
  };
  // Past the gate, a facility returning false gives Command … not found and an unknown facility
  // gives plugin … not found; a foreign or opaque origin, another window label or a command absent
  // from the table is refused by the ACL. local_cmd passes the gate but finds no command handler.
  const Case cases[] = {
      {"plugin:rec1|nope", kWrapperOrigin, "main", "Command nope not found"},
      {"plugin:absent|x", kWrapperOrigin, "main", "plugin absent not found"},
      {"plugin:rec1|ping", "https://elsewhere.example", "main",
       "Command plugin:rec1|ping not allowed by ACL"},
      {"plugin:rec1|ping", "null", "main", "Command plugin:rec1|ping not allowed by ACL"},
      {"plugin:rec1|ping", kWrapperOrigin, "other", "Command plugin:rec1|ping not allowed by ACL"},
      {"capture_window", kWrapperOrigin, "main", "Command capture_window not allowed by ACL"},
      {"local_cmd", kWrapperOrigin, "main", "Command local_cmd not found"},  // no handler set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto out = page_call(*state, c.key, Json::object(), c.origin, c.label);
    ASSERT_TRUE(out->settled);
    EXPECT_FALSE(out->ok);
    EXPECT_EQ(out->error, c.error);
  }
}

TEST_F(ApplicationTest, WrongInvocationKeyLeavesTheCallUnsettled) {
  auto app = build_application(builder(), make_context());
  ASSERT_TRUE(app.ok());
  std::size_t calls_before = log->callers.size();
  // A key of 32 zeros does not match the generated one, so the call is dropped: never settled,
  // never routed.
  auto out = page_call(*state, "plugin:rec1|ping", Json::object(), kWrapperOrigin, "main",
                       std::string(32, '0'));
  EXPECT_FALSE(out->settled);
  EXPECT_EQ(log->callers.size(), calls_before);
}

// Key, origin and command are decided on before the arguments are read:
// arguments that cannot be read change nothing for a call that never gets
// that far, and the arguments of an admitted call are asked for only then.
TEST_F(ApplicationTest, ArgumentsAreReadOnlyOnceTheCallIsAdmitted) {
  auto app = build_application(builder(), make_context());
  ASSERT_TRUE(app.ok());
  const std::string key = invocation_key(*state);
  const std::string wrong_key(32, '0');
  // Each case gives the expected errors for the held and the unreadable calls, and whether the
  // held call asks for its arguments.
  struct Case {
    const char* what;
    const char* command;
    const char* origin;
    const char* label;
    const std::string* key;
    const char* error;  // nullptr: left unsettled
    bool asked;         // for the call without its arguments
    // For the call with arguments that cannot be read; nullptr: left unsettled.
    const char* unreadable_error;
  };
  const Case cases[] = {
      {"refused command", "capture_window", kWrapperOrigin, "main", &key,
       "Command capture_window not allowed by ACL", false, "Command capture_window not allowed by ACL"},
      {"refused origin", "plugin:rec1|ping", "https://elsewhere.example", "main", &key,
       "Command plugin:rec1|ping not allowed by ACL", false, "Command plugin:rec1|ping not allowed by ACL"},
      {"opaque origin", "plugin:rec1|ping", "null", "main", &key,
       "Command plugin:rec1|ping not allowed by ACL", false, "Command plugin:rec1|ping not allowed by ACL"},
      {"refused window", "plugin:rec1|ping", kWrapperOrigin, "other", &key,
       "Command plugin:rec1|ping not allowed by ACL", false, "Command plugin:rec1|ping not allowed by ACL"},
      {"no such facility", "plugin:absent|x", kWrapperOrigin, "main", &key,
       "plugin absent not found", false, "plugin absent not found"},
      {"wrong invocation key", "plugin:rec1|ping", kWrapperOrigin, "main", &wrong_key, nullptr,
       false, nullptr},
      {"admitted", "plugin:rec1|ping", kWrapperOrigin, "main", &key, nullptr, true, "invalid arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    // Neither call below may reach a facility, so the caller log must not grow.
    const std::size_t reached = log->callers.size();
    // Unreadable arguments: refused and dropped calls never notice them; an
    // admitted call is rejected for them before it reaches its facility.
    auto unreadable = page_call(*state, c.command, Args::raw("{\"value\": \"\\ud800\"} trailing"),
                                c.origin, c.label, *c.key);
    // The raw text is invalid JSON twice over, with a lone surrogate escape and trailing text, so
    // only an admitted call gets to invalid arguments.
    EXPECT_EQ(unreadable->settled, c.unreadable_error != nullptr);
    EXPECT_EQ(unreadable->error, c.unreadable_error ? c.unreadable_error : "");
    EXPECT_EQ(log->callers.size(), reached);
    // Held arguments: asked for only when the call would go on.
    int asked = 0;
    auto held = page_call(*state, c.command, Args::held(), c.origin, c.label, *c.key,
                          [&asked] { ++asked; });
    // The stub only counts and never supplies arguments, so the admitted held call asks once and
    // then stays unsettled.
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    EXPECT_EQ(held->settled, c.error != nullptr);
    EXPECT_EQ(held->error, c.error ? c.error : "");
    EXPECT_EQ(log->callers.size(), reached);
    (void)::testing::internal::GetCapturedStderr();
  }
  // Sent again with its arguments, the admitted call goes on as ever.
  auto ping = page_call(*state, "plugin:rec1|ping", Json{{"n", 2}});
  EXPECT_EQ(ping->value, (Json{{"pong", {{"n", 2}}}}));
}

// Every started call settles: a task that ends with an exception rejects
// its call with the exception's text.
TEST_F(ApplicationTest, ATaskThatThrowsRejectsItsCallWithTheExceptionsText) {
  // The task handles are kept so each case can wait for its task before checking the outcome.
  auto tasks = std::make_shared<std::vector<TaskHandle>>();
  auto b = builder();
  b.register_facility(std::make_unique<ThrowingFacility>(tasks));
  auto app = build_application(std::move(b), make_context());
  ASSERT_TRUE(app.ok());
  struct Case {
    const char* command;
    bool ok;
    Json answer;  // the value, or the rejection text
  };
  const Case cases[] = {
      {"plugin:thrower|throw", false, "disk on fire"},
      {"plugin:thrower|throw_other", false, "unknown exception"},
      {"plugin:thrower|settle_then_throw", true, "settled first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ::testing::internal::CaptureStderr();
    auto out = page_call(*state, c.command);
    ASSERT_FALSE(tasks->empty());
    // Waiting for the task ends the race with its thread; after that the call must have settled.
    tasks->back().wait();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[shell] task ended with an exception"), std::string::npos) << err;
    ASSERT_TRUE(out->settled);
    EXPECT_EQ(out->ok, c.ok);
    // Compares the value for a resolved call and the error text for a rejected one.
    EXPECT_EQ(c.ok ? out->value : Json(out->error), c.answer);
    // Cleared so back() names the next case's task.
    tasks->clear();
  }
}

TEST_F(ApplicationTest, CommandHandlerGetsAdmittedBareCommands) {
  auto b = builder();
  std::vector<std::string> seen;
  // The handler gets admitted calls to bare command names, together with the access rules for that
  // key, one here.
  b.set_command_handler([&](NativeCall call) {
    seen.push_back(call.message.command);
    EXPECT_EQ(call.rules.size(), 1u);
    call.resolver.resolve("done");
    return true;
  });
  auto app = build_application(std::move(b), make_context());
  ASSERT_TRUE(app.ok());
  auto out = page_call(*state, "local_cmd");
  EXPECT_EQ(seen, std::vector<std::string>{"local_cmd"});
  EXPECT_EQ(out->value, "done");
  // call_app_handle gives this application's core even for a NativeCall built with empty fields.
  EXPECT_TRUE(core_of(call_app_handle(NativeCall{{}, context::CallResolver({}, {}), {}})) ==
              core_of(app.value()));
}

TEST_F(ApplicationTest, EventsReachTheSubscribedDocumentUntilItIsReplaced) {
  auto b = builder();
  b.set_setup_hook([](Application& app) -> Result<void> {
    auto w = app.new_window_builder("main").build_window();
    if (!w) return w.error();
    return success();
  });
  auto app = build_application(std::move(b), make_context());
  ASSERT_TRUE(app.ok());
  state->host->on_ready();

  // A subscription with handler id 7 and no target; the reply is a numeric id.
  auto sub = page_call(*state, "plugin:event|listen", Json{{"event", "show-about-corlune"},
                                                           {"target", nullptr},
                                                           {"handler", 7}});
  ASSERT_TRUE(sub->ok) << sub->error;
  ASSERT_TRUE(sub->value.is_number_unsigned());

  auto bad = page_call(*state, "plugin:event|listen",
                       Json{{"event", "bad name"}, {"handler", 1}});
  // A space makes the event name invalid.
  EXPECT_EQ(bad->error, "invalid event name");

  ASSERT_TRUE(app.value().emit_event_to("main", "show-about-corlune", nullptr).ok());
  ASSERT_EQ(state->evaluated.size(), 1u);
  EXPECT_EQ(state->evaluated[0].first, "main");
  // Delivery is a script evaluated in main that carries handler id 7 and an event object with a
  // null payload.
  EXPECT_NE(state->evaluated[0].second.find("d(7,{\"event\":\"show-about-corlune\""),
            std::string::npos);
  EXPECT_NE(state->evaluated[0].second.find("\"payload\":null"), std::string::npos);

  // No such window: an error the caller may ignore, nothing sent.
  EXPECT_FALSE(app.value().emit_event_to("nowhere", "show-about-corlune", nullptr).ok());

  // From a worker the event is posted and delivered on the main thread.
  std::thread([&] { EXPECT_TRUE(app.value().emit_all("show-about-corlune", 5).ok()); }).join();
  // emit_all on the worker only posted the delivery, so nothing is evaluated until drain runs the
  // main-thread queue.
  EXPECT_EQ(state->evaluated.size(), 1u);
  state->drain();
  ASSERT_EQ(state->evaluated.size(), 2u);
  EXPECT_NE(state->evaluated[1].second.find("\"payload\":5"), std::string::npos);

  // A new document ends the old one's subscriptions.
  state->host->on_document_committed("main");
  // A new document in main drops its subscriptions: emitting still succeeds but evaluates nothing.
  ASSERT_TRUE(app.value().emit_event_to("main", "show-about-corlune", nullptr).ok());
  EXPECT_EQ(state->evaluated.size(), 2u);
}

TEST_F(ApplicationTest, FindAppWindowFromAWorkerAsksTheMainThread) {
  auto b = builder();
  b.set_setup_hook([](Application& app) -> Result<void> {
    auto w = app.new_window_builder("main").build_window();
    if (!w) return w.error();
    return success();
  });
  auto app = build_application(std::move(b), make_context());
  ASSERT_TRUE(app.ok());
  state->host->on_ready();
  std::optional<AppWindow> found, missing;
  std::atomic<bool> done{false};
  // find_app_window on a worker waits for the main thread's answer, so the loop below keeps
  // draining until the worker is done.
  std::thread worker([&] {
    found = app.value().find_app_window("main");
    missing = app.value().find_app_window("nope");
    done = true;
  });
  while (!done) {
    state->drain();
    std::this_thread::yield();
  }
  worker.join();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->label(), "main");
  EXPECT_FALSE(missing.has_value());

  // Closing the window unregisters it.
  state->host->on_window_closed("main");
  EXPECT_FALSE(app.value().find_app_window("main").has_value());
}

TEST_F(ApplicationTest, ExitAndRestartLetFacilitiesWriteFirst) {
  {
    auto b = builder();
    b.set_setup_hook([](Application& app) -> Result<void> {
      app.exit(3);
      return success();
    });
    auto app = build_application(std::move(b), make_context());
    ASSERT_TRUE(app.ok());
    // exit called from the setup hook makes the loop return that code, with each facility's
    // before_exit run in registration order and the backend shut down.
    EXPECT_EQ(app.value().run_event_loop(), 3);
    EXPECT_EQ(log->events, (std::vector<std::string>{"start:rec1", "start:rec2", "exit:rec1",
                                                     "exit:rec2"}));
    EXPECT_TRUE(state->shut_down);
  }
  state = std::make_shared<FakeState>();
  log->events.clear();
  {
    auto b = builder();
    b.set_setup_hook([](Application& app) -> Result<void> {
      EXPECT_FALSE(app.restart_requested());
      app.restart_application();  // main thread: returns, the restart follows the loop
      return success();
    });
    auto app = build_application(std::move(b), make_context());
    ASSERT_TRUE(app.ok());
    // A restart request makes the loop return -1 after one quit call.
    EXPECT_EQ(app.value().run_event_loop(), -1);
    // Any handle, on any thread, sees the restart on its way.
    std::thread([handle = app.value().handle()] {
      EXPECT_TRUE(handle.restart_requested());
    }).join();
    EXPECT_EQ(state->quit_calls, 1);
    EXPECT_EQ(log->events.back(), "exit:rec2");
  }
}

TEST_F(ApplicationTest, ExitGivesTheStatusTheParentSeesAndNeverRestarts) {
  // {code given to exit, status}: -1 is an exit like any other, not a restart.
  const std::pair<int, int> cases[] = {{0, 0}, {3, 3}, {-1, 255}, {256, 0}};
  // The status is the code's low eight bits, as a parent sees it: -1 gives 255 and 256 gives 0.
  for (auto [code, status] : cases) {
    state = std::make_shared<FakeState>();
    auto b = builder();
    b.set_setup_hook([code = code](Application& app) -> Result<void> {
      app.exit(code);
      return success();
    });
    auto app = build_application(std::move(b), make_context());
    ASSERT_TRUE(app.ok());
    EXPECT_EQ(app.value().run_event_loop(), status) << "exit(" << code << ")";
    EXPECT_FALSE(app.value().restart_requested()) << "exit(" << code << ")";
  }
}

TEST_F(ApplicationTest, SetupHookErrorEndsTheProcessWith101) {
  // EXPECT_EXIT runs the block in a child process; a failing setup hook must end it with code 101
  // and this message on stderr.
  EXPECT_EXIT(
      {
        auto b = builder();
        b.set_setup_hook(
            [](Application&) -> Result<void> { return ShellError::make("menu broke", "dbg"); });
        auto app = build_application(std::move(b), make_context());
        if (app.ok()) app.value().enter_event_loop();
      },
      ::testing::ExitedWithCode(101),
      "Failed to setup app: error encountered during setup hook: menu broke\n");
}

}  // namespace
}  // namespace corlune::shell
