/*
 * Checks what setup_hook does to an application built on the fake backend. On success it registers
 * one menu handler and creates exactly one window, whose spec, injected scripts and navigation
 * hook are compared to the app's settings. When the menu step fails, it returns that error before
 * any handler or window exists. build_app resets the shared fake script and record first, so each
 * test starts from an empty record, and scripted failures must be set after it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/main_window.hpp"
#include "context/app_context.hpp"
#include "corlune/build_settings.hpp"
#include "corlune/page_scripts.hpp"
#include "fake_backend.hpp"
#include "shell/api/application.hpp"
#include "shell/core/app_core.hpp"

namespace {

namespace shell = corlune::shell;
using app_test::fake_record;
using app_test::fake_script;

// Throws instead of using ASSERT because gtest's ASSERT macros work only in functions returning
// void.
shell::Application build_app() {
  app_test::reset_fake();
  shell::Result<shell::Application> app = shell::build_application(
      shell::new_application_builder(app_test::make_fake()),
      corlune::context::build_app_context(corlune::context::make_embedded_asset_table()));
  if (!app) throw std::runtime_error("build_application failed: " + app.error().debug);
  return std::move(app).value();
}

TEST(MainWindow, SetupHookBuildsTheMainWindow) {
  shell::Application app = build_app();
  ASSERT_TRUE(vessa_desktop_app_lib::setup_hook(app).ok());
  EXPECT_EQ(shell::core_of(app)->menu_handlers.size(), 1u);
  ASSERT_EQ(fake_record().windows.size(), 1u);
  const app_test::FakeWindow& w = fake_record().windows[0];
  const shell::WindowSpec& spec = w.spec;

  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(w.start_url, std::string(corlune::settings::kWrapperOrigin) + "/index.html");
  EXPECT_EQ(spec.title, "Corlune");
  EXPECT_EQ(spec.size, (shell::LogicalSize{1280, 900}));
  EXPECT_EQ(spec.min_size, (shell::LogicalSize{1024, 700}));
  EXPECT_TRUE(spec.resizable);
  EXPECT_TRUE(spec.decorated);
  EXPECT_TRUE(spec.centered);
  EXPECT_EQ(spec.theme, shell::WindowTheme::Light);
  EXPECT_FALSE(spec.native_file_drop);
  EXPECT_EQ(spec.throttle, shell::ThrottleMode::Disabled);
  EXPECT_TRUE(spec.full_screen);
  // The wrapper page's own background, so the view never shows white
  // before the page paints.
  EXPECT_EQ(spec.background_color, std::optional<std::string>(corlune::settings::kBackgroundColor));

  // The five page scripts, in their order, top-level documents only.
  const std::vector<std::string_view> expected = {
      vessa_desktop_app_lib::CONTEXT_MENU_INIT_SCRIPT, vessa_desktop_app_lib::BOOT_WATCHDOG_INIT_SCRIPT,
      vessa_desktop_app_lib::UPDATER_INIT_SCRIPT, vessa_desktop_app_lib::ABOUT_PANEL_INIT_SCRIPT,
      vessa_desktop_app_lib::DESKTOP_COOKIE_INIT_SCRIPT};
  ASSERT_EQ(spec.page_scripts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(spec.page_scripts[i].source, expected[i]) << i;
    EXPECT_TRUE(spec.page_scripts[i].main_frame_only) << i;
  }
  // What the webview gets: the shell's own scripts (bridge and global API)
  // first, then ours, last and in the same order.
  ASSERT_GT(w.scripts.size(), expected.size());
  // The webview's list holds the shell's scripts first and the page scripts last. For example,
  // with two shell scripts and five page scripts, first_ours is 2.
  const std::size_t first_ours = w.scripts.size() - expected.size();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(w.scripts[first_ours + i].source, expected[i]) << i;
    EXPECT_TRUE(w.scripts[first_ours + i].main_frame_only) << i;
  }
  // Each flag is set if any script before first_ours contains its marker.
  bool bridge_first = false, global_first = false;
  for (std::size_t i = 0; i < first_ours; ++i) {
    bridge_first |= w.scripts[i].source.find("__SHELL_INTERNALS__") != std::string::npos;
    global_first |= w.scripts[i].source.find("__SHELL__") != std::string::npos;
  }
  EXPECT_TRUE(bridge_first);
  EXPECT_TRUE(global_first);

  // The navigation hook is the policy's guard.
  ASSERT_TRUE(spec.navigation_hook);
  // Stderr is captured so that the refused navigation's line can be matched exactly, and so that
  // the allowed one is shown to write nothing.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(spec.navigation_hook(shell::ParsedUrl{"https", "evil.test"}));
  EXPECT_TRUE(spec.navigation_hook(shell::ParsedUrl{"corlune", "localhost"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[nav-policy] Blocked: https://evil.test\n");
}

TEST(MainWindow, MenuFailureEndsTheHookBeforeTheWindow) {
  shell::Application app = build_app();
  // Set after build_app, since build_app resets the script.
  fake_script().fail_new_custom_item = true;
  shell::Result<void> result = vessa_desktop_app_lib::setup_hook(app);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display, "menu operation failed: new custom item");
  // Neither a handler nor a window exists, so the failure ended the hook before both.
  EXPECT_TRUE(shell::core_of(app)->menu_handlers.empty());
  EXPECT_TRUE(fake_record().windows.empty());
}

}  // namespace
