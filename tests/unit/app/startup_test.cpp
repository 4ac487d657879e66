/*
 * Tests the app's start-up: the facility order, the context thread's stack size and, in death
 * tests, the whole run on the fake backend and each fatal path with its exit code and message.
 * Under the threadsafe style, the child is this program run again, so StartupChild has it write
 * the fake's record to a log file whose path the parent passes in an environment variable. The
 * parent reads that file after the child exits. arm must run inside the death-test statement, as
 * it resets the fake in the child and points its log at that file.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "context/context_thread.hpp"
#include "context/errors.hpp"
#include "fake_backend.hpp"
#include "shell/api/facility.hpp"

namespace {

namespace shell = corlune::shell;
namespace context = corlune::context;
using app_test::fake_script;
using testing::ExitedWithCode;

// Death-test children write their record here; the parent reads it after.
class StartupChild : public testing::Test {
 protected:
  // SetUp runs again in the child; finding the variable marks it as the child, which reuses the
  // parent's path and never owns the file.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child is this program run again: it finds the parent's log path in
    // its environment.
    if (const char* inherited = std::getenv(kLogVariable)) {
      log_ = inherited;
      return;
    }
    // Pid and test name keep concurrent runs and tests apart; the old file is removed so lines
    // from an earlier run do not show up.
    log_ = std::filesystem::temp_directory_path() /
           ("corlune-app-startup-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
    std::filesystem::remove(log_);
    ::setenv(kLogVariable, log_.c_str(), 1);
    parent_ = true;
  }
  void TearDown() override {
    // Only the parent removes the file, so a child never deletes what the parent still has to
    // read.
    if (!parent_) return;
    ::unsetenv(kLogVariable);
    std::filesystem::remove(log_);
  }

  // Starts the child's fake with its record going to the log.
  void arm() {
    app_test::reset_fake();
    fake_script().log_file = log_;
  }
  // Reads the whole file on each call; a missing file gives an empty list.
  std::vector<std::string> logged() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Prefix match, so lines with arguments, such as an install_menu line with its rendering, still
  // count.
  bool logged_prefix(std::string_view prefix) const {
    for (const std::string& l : logged()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  static constexpr const char* kLogVariable = "CORLUNE_APP_TEST_STARTUP_LOG";
  std::filesystem::path log_;
  bool parent_ = false;
};

TEST(Startup, FacilitiesAreRegisteredInOrder) {
  shell::ApplicationBuilder builder =
      vessa_desktop_app_lib::configure_builder(shell::new_application_builder(app_test::make_fake()));
  std::vector<std::string> names;
  for (const auto& facility : builder.facilities()) names.push_back(facility->name());
  EXPECT_EQ(names, (std::vector<std::string>{"shell", "store", "updater", "process", "notification"}));
}

TEST(Startup, ContextThreadHasAnEightMebibyteStack) {
  std::size_t stack = 0;
  context::AppContext ctx = context::run_on_context_thread([&stack] {
    pthread_attr_t attr;
    // pthread_getattr_np is a glibc extension; it reads the stack size of the thread running the
    // body.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return context::build_app_context(context::make_embedded_asset_table());
  });
  // 8 * 1024 * 1024 = 8388608 bytes.
  EXPECT_EQ(stack, 8u * 1024u * 1024u);
}

// The whole start-up as it ships, on the fake platform: menu, then the
// window, then the loop; the end of the loop ends the process.
TEST_F(StartupChild, RunShowsTheMainWindowAndEndsWithTheLoop) {
  EXPECT_EXIT(
      {
        arm();
        vessa_desktop_app_lib::run();
      },
      ExitedWithCode(0), "");
  const std::vector<std::string> lines = logged();
  std::vector<std::string> steps;
  // Only the first word of each line is kept, so "loop ended" becomes "loop". The first
  // install_menu is the shell's own at build time, and the second follows the hook's new custom
  // item.
  for (const std::string& l : lines) steps.push_back(l.substr(0, l.find(' ')));
  EXPECT_EQ(steps, (std::vector<std::string>{"initialize", "install_menu", "run", "new_custom_item",
                                              "install_menu", "create_window", "loop", "shutdown"}))
      << testing::PrintToString(lines);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[3], "new_custom_item about_corlune About Corlune enabled no-accel");
  EXPECT_NE(lines[4].find("custom:about_corlune:About Corlune"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[5], "create_window main");
}

TEST_F(StartupChild, NoDisplayIsFatal) {
  EXPECT_EXIT(
      {
        arm();
        fake_script().fail_initialize =
            shell::ShellError::make("no display", "cannot open display: (unset)");
        vessa_desktop_app_lib::run();
      },
      ExitedWithCode(101), "error while running application: cannot open display: \\(unset\\)");
  // Initialize failed, so neither the menu nor the window was reached.
  EXPECT_FALSE(logged_prefix("install_menu"));
  EXPECT_FALSE(logged_prefix("create_window"));
}

// Every way the build can fail, exhausted memory included, ends the same way.
TEST_F(StartupChild, ContextFailureIsFatalWithOneLine) {
  struct Case {
    const char* what;
    std::function<void()> fail;
  };
  // Both children append to the same log, because arm does not empty it, so the check after the
  // second case also covers the first.
  const Case cases[] = {
      {"parse error", [] { throw context::ContextParseError("bad literal"); }},
      {"out of memory", [] { throw std::bad_alloc(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          arm();
          shell::ApplicationBuilder builder = vessa_desktop_app_lib::configure_builder(
              shell::new_application_builder(app_test::make_fake()));
          context::AppContext ctx = context::run_on_context_thread([&c]() -> context::AppContext {
            c.fail();
            // Never reached, because fail always throws; it only gives the lambda its return.
            return {};
          });
          vessa_desktop_app_lib::launch(std::move(builder), std::move(ctx));
        },
        ExitedWithCode(101), "panicked during creation\n$");
    EXPECT_FALSE(logged_prefix("initialize"));
  }
}

// Has pthread_create's signature and always returns EAGAIN, so the context thread never starts.
int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST_F(StartupChild, ContextThreadThatCannotStartIsFatal) {
  EXPECT_EXIT(
      {
        arm();
        context::AppContext ctx = context::run_on_context_thread(
            []() -> context::AppContext {
              std::ofstream(fake_script().log_file, std::ios::app) << "built\n";
              return context::build_app_context(context::make_embedded_asset_table());
            },
            &refuse_thread);
      },
      ExitedWithCode(101), "unable to create thread with 8MiB stack: ");
  // The body never ran, so "built" was never written.
  EXPECT_FALSE(logged_prefix("built"));
}

TEST_F(StartupChild, SetupHookErrorIsFatalBeforeTheWindow) {
  EXPECT_EXIT(
      {
        arm();
        // The shell's own install at build time succeeds; the hook's fails.
        fake_script().fail_install_menu = shell::ShellError::make("menu bar is gone", "dbg");
        fake_script().installs_before_failure = 1;
        vessa_desktop_app_lib::run();
      },
      ExitedWithCode(101),
      "Failed to setup app: error encountered during setup hook: menu bar is gone");
  EXPECT_FALSE(logged_prefix("create_window"));
}

TEST_F(StartupChild, WindowFailureIsFatal) {
  EXPECT_EXIT(
      {
        arm();
        fake_script().fail_create_window =
            shell::ShellError::make("window failed", "webview could not be created (test)");
        vessa_desktop_app_lib::run();
      },
      ExitedWithCode(101), "failed to build main window: webview could not be created \\(test\\)");
}

}  // namespace
