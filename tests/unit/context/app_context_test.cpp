/*
 * Tests the application context built from the program's literals and embedded asset table: the
 * values it holds, that large data is referenced in place, that two builds compare equal, and that
 * each bad literal throws ContextParseError naming its text. The thread tests check that
 * run_on_context_thread builds on a thread named create-app-ctx with an 8 MiB stack, taking an
 * injected start function. A parse failure or a failed thread start ends the process with exit
 * code 101 and a fixed message on stderr, checked in death tests.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "context/app_context.hpp"
#include "context/context_thread.hpp"
#include "corlune/global_api_scripts.hpp"

namespace ctx = corlune::context;

TEST(AppContextTest, AssemblesTheProgramsContext) {
  ctx::AppContext c = ctx::build_app_context(ctx::make_embedded_asset_table());
  EXPECT_EQ(c.package_identity.version, (ctx::SemanticVersion{0, 4, 28, {}, {}}));
  // The shell config's version string is the package version written back out, so 0.4.28 must
  // round-trip through to_string.
  EXPECT_EQ(c.package_identity.version.to_string(), *c.shell_config.version);
  ASSERT_TRUE(c.fallback_window_icon);
  EXPECT_EQ(c.fallback_window_icon->width, 32u);
  EXPECT_EQ(c.fallback_window_icon->height, 32u);
  // 32 by 32 pixels at four RGBA bytes each give 4096 bytes.
  EXPECT_EQ(c.fallback_window_icon->rgba.size(), 4096u);
  EXPECT_FALSE(c.application_icon);
  EXPECT_EQ(c.script_pattern, ctx::ScriptPattern::Plain);
  EXPECT_TRUE(c.access_authority.has_own_manifest);
  ASSERT_TRUE(c.global_api_scripts);
  namespace sh = corlune::shell;
  EXPECT_EQ(*c.global_api_scripts,
            (std::vector<std::string_view>{sh::GLOBAL_API_CORE, sh::GLOBAL_API_NOTIFICATION, sh::GLOBAL_API_PROCESS,
                                           sh::GLOBAL_API_SHELL, sh::GLOBAL_API_STORE, sh::GLOBAL_API_UPDATER}));
  // The large data is referenced in place, not copied.
  EXPECT_EQ(c.global_api_scripts->front().data(), sh::GLOBAL_API_CORE.data());
  // Comparing data pointers rather than contents shows the context points at the same storage as
  // the literals and the asset table.
  EXPECT_EQ(c.fallback_window_icon->rgba.data(), ctx::program_literals().fallback_icon.rgba.data());
  auto* assets = dynamic_cast<const ctx::EmbeddedAssetSource*>(c.asset_table.get());
  ASSERT_TRUE(assets);
  EXPECT_EQ(assets->table().files.data(), ctx::make_embedded_asset_table().files.data());
}

TEST(AppContextTest, TwoBuildsAreEqual) {
  auto a = ctx::build_app_context(ctx::make_embedded_asset_table());
  auto b = ctx::build_app_context(ctx::make_embedded_asset_table());
  EXPECT_TRUE(a == b);
  // Removing one allowed permission makes the builds differ, so equality covers the access
  // authority as well.
  b.access_authority.allowed.erase("plugin:tray|new");
  EXPECT_FALSE(a == b);
}

TEST(AppContextTest, BadLiteralsThrowNamingTheText) {
  // Each case breaks one literal, a two-part version, a remote origin pattern or a window label
  // with an unclosed bracket, and the error text must contain that literal.
  struct Case {
    const char* name;
    ctx::ContextLiterals literals;
    const char* needle;
  };
  ctx::ContextLiterals version = ctx::program_literals();
  version.version = "0.4";
  // The bad entries are static so they outlive every copy of the literals that refers to them.
  static const std::string_view bad_pattern[] = {"https://*.evil.example/*"};
  ctx::ContextLiterals pattern = ctx::program_literals();
  pattern.grant.remote_origin_patterns = bad_pattern;
  static const std::string_view bad_label[] = {"[main"};
  ctx::ContextLiterals label = ctx::program_literals();
  label.grant.windows = bad_label;
  for (const auto& c : {Case{"version", version, "0.4"}, Case{"pattern", pattern, "https://*.evil.example/*"},
                        Case{"label", label, "[main"}}) {
    SCOPED_TRACE(c.name);
    try {
      ctx::build_app_context_from(c.literals, ctx::make_embedded_asset_table());
      ADD_FAILURE() << "no error";
    } catch (const ctx::ContextParseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    }
  }
}

TEST(ContextThread, BuildsOnANamedThreadWithAn8MiBStack) {
  static std::size_t stack_size = 0;
  // The injected start reads the stack size set on the attributes, then starts the thread
  // normally; the lambda captures nothing, so it records into a static.
  auto checking_start = [](pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    pthread_attr_getstacksize(attr, &stack_size);
    return pthread_create(t, attr, fn, arg);
  };
  std::string name;
  ctx::AppContext c = ctx::run_on_context_thread(
      [&] {
        char buf[32] = {};
        // The name is read from inside the new thread, so it shows the name set before the build
        // runs.
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        return ctx::build_app_context(ctx::make_embedded_asset_table());
      },
      checking_start);
  // 8388608 bytes is 8 MiB, 8 × 1024 × 1024.
  EXPECT_EQ(stack_size, 8388608u);
  EXPECT_EQ(name, "create-app-ctx");
  EXPECT_EQ(c.package_identity.name, "Corlune");
  // The context returned from the thread equals one built by create_app_context_on_thread.
  EXPECT_TRUE(c == ctx::create_app_context_on_thread(ctx::make_embedded_asset_table()));
}

using ContextThreadDeathTest = ::testing::Test;

TEST_F(ContextThreadDeathTest, ParseFailureEndsWith101) {
  // The threadsafe style re-executes the test binary for the child instead of forking a process
  // that may already hold other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ctx::ContextLiterals bad = ctx::program_literals();
  bad.version = "0.4";
  // The expected stderr is the parse error's line followed by a fixed panic line; the dot in 0.4
  // is escaped because the pattern is a regular expression.
  EXPECT_EXIT(ctx::run_on_context_thread([&] { return ctx::build_app_context_from(bad, ctx::make_embedded_asset_table()); }),
              ::testing::ExitedWithCode(101),
              "version \"0\\.4\" does not parse[^\n]*\nthe generated application context panicked during creation\n$");
}

TEST_F(ContextThreadDeathTest, ThreadStartFailureEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Returning EAGAIN makes the start fail before any thread exists, and the message then carries
  // the error's text after the colon.
  auto failing_start = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; };
  EXPECT_EXIT(ctx::run_on_context_thread([] { return ctx::build_app_context(ctx::make_embedded_asset_table()); },
                                         failing_start),
              ::testing::ExitedWithCode(101), "^unable to create thread with 8MiB stack: [^\n]+\n$");
}
