/*
 * Tests the command table: dispatch_command_with maps a call's exact command name to a
 * NativeCommand and hands the whole NativeCall to a start callback, returning whether the name
 * matched. The first two tests use a recording callback and a Settled counter to show the table
 * never settles a call itself and that each call starts its own task. The last test builds an
 * Application on the fake backend, calls dispatch_command as installed and polls posted tasks
 * until the capture's resolver has settled with its own error text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "context/app_context.hpp"
#include "fake_backend.hpp"
#include "shell/api/application.hpp"

namespace {

using corlune::shell::CallMessage;
using corlune::shell::CallResolver;
using corlune::shell::Json;
using corlune::shell::NativeCall;
using vessa_desktop_app_lib::dispatch_command_with;
using vessa_desktop_app_lib::NativeCommand;

// Shared by both resolver callbacks of a call; it rises once for each resolve or reject.
struct Settled {
  int count = 0;
};

// Both callbacks only count, so a test can tell that something settled the call but not which way.
NativeCall make_call(std::string name, Json args, std::shared_ptr<Settled> settled) {
  CallResolver resolver([settled](Json) { ++settled->count; },
                        [settled](std::string) { ++settled->count; });
  return NativeCall{CallMessage{std::move(name), std::move(args)}, resolver, {}};
}

// What the start callback received, kept so a test can settle the call afterwards.
struct Started {
  NativeCommand command;
  NativeCall call;
};

TEST(CommandTable, MatchesExactNamesOnly) {
  struct Row {
    std::string name;
    std::optional<NativeCommand> command;
  };
  // Only the three exact names match. The string built with length 17 keeps its trailing NUL byte,
  // so it differs from "check_for_update" by one byte and must not match.
  const std::vector<Row> rows = {
      {"check_for_update", NativeCommand::CheckForUpdate},
      {"install_update_and_restart", NativeCommand::InstallUpdateAndRestart},
      {"capture_window", NativeCommand::CaptureWindow},
      {"Check_for_update", std::nullopt},
      {"CHECK_FOR_UPDATE", std::nullopt},
      {"check_for_update ", std::nullopt},
      {" check_for_update", std::nullopt},
      {"check_for_updatex", std::nullopt},
      {"check_for_updat", std::nullopt},
      {"capture_windo", std::nullopt},
      {"capture_windoW", std::nullopt},
      {"install_update_and_restarT", std::nullopt},
      {"plugin:updater|check", std::nullopt},
      {std::string("check_for_update\0", 17), std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    auto settled = std::make_shared<Settled>();
    std::vector<Started> started;
    // The start callback records the command and call instead of running anything, so nothing here
    // can settle the call.
    bool handled = dispatch_command_with(
        make_call(row.name, Json::object({{"ignored", 1}}), settled),
        [&](NativeCommand c, NativeCall call) { started.push_back({c, std::move(call)}); });
    EXPECT_EQ(handled, row.command.has_value()) << '"' << row.name << '"';
    // The table itself never settles the call, matched or not.
    EXPECT_EQ(settled->count, 0) << row.name;
    if (row.command) {
      ASSERT_EQ(started.size(), 1u) << row.name;
      EXPECT_EQ(started[0].command, *row.command) << row.name;
      // The whole call moves into the task, resolver included.
      EXPECT_EQ(started[0].call.message.command, row.name);
      EXPECT_FALSE(started[0].call.resolver.settled());
    } else {
      EXPECT_TRUE(started.empty()) << row.name;
    }
  }
}

TEST(CommandTable, RepeatedCallsStartOneTaskEach) {
  auto settled = std::make_shared<Settled>();
  std::vector<Started> started;
  auto start = [&](NativeCommand c, NativeCall call) { started.push_back({c, std::move(call)}); };
  EXPECT_TRUE(dispatch_command_with(make_call("install_update_and_restart", nullptr, settled), start));
  EXPECT_TRUE(dispatch_command_with(make_call("install_update_and_restart", nullptr, settled), start));
  ASSERT_EQ(started.size(), 2u);
  // Each task settles its own call.
  started[0].call.resolver.resolve(nullptr);
  EXPECT_FALSE(started[1].call.resolver.settled());
  started[1].call.resolver.reject("x");
  EXPECT_EQ(settled->count, 2);
}

// The table as installed: the matched command runs on the async runtime and
// its own text settles the page's call; the table answers before that.
TEST(CommandTable, DispatchRunsTheCommandAsADetachedTask) {
  app_test::reset_fake();
  corlune::shell::Result<corlune::shell::Application> app = corlune::shell::build_application(
      corlune::shell::new_application_builder(app_test::make_fake()),
      corlune::context::build_app_context(corlune::context::make_embedded_asset_table()));
  ASSERT_TRUE(app.ok()) << app.error().debug;

  struct Outcome {
    std::mutex mutex;
    std::optional<std::string> rejected;
    bool resolved = false;
  };
  // Held by shared_ptr and guarded by a mutex because the resolver callbacks may run on the async
  // runtime's thread while the test thread reads the result.
  auto outcome = std::make_shared<Outcome>();
  auto call = [&](std::string name) {
    CallResolver resolver(
        [outcome](Json) {
          std::lock_guard lock(outcome->mutex);
          outcome->resolved = true;
        },
        [outcome](std::string text) {
          std::lock_guard lock(outcome->mutex);
          outcome->rejected = std::move(text);
        });
    return NativeCall{CallMessage{std::move(name), Json::object()}, resolver, {}};
  };

  // A name one letter longer than a real command: dispatch_command returns false and leaves the
  // call unsettled.
  NativeCall unknown = call("capture_windows");
  EXPECT_FALSE(vessa_desktop_app_lib::dispatch_command(unknown));
  EXPECT_FALSE(unknown.resolver.settled());

  // No window `main` exists here, so the capture fails with its own text
  // after asking the main thread.
  NativeCall capture = call("capture_window");
  EXPECT_TRUE(vessa_desktop_app_lib::dispatch_command(capture));
  // The capture asks the main thread, so the loop must keep running posted tasks or the call never
  // settles; the deadline bounds the wait at ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!capture.resolver.settled() && std::chrono::steady_clock::now() < deadline) {
    app_test::run_posted();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Locked before reading, since the rejecting callback writes under the same mutex.
  std::lock_guard lock(outcome->mutex);
  EXPECT_FALSE(outcome->resolved);
  EXPECT_EQ(outcome->rejected, "main window not found");
}

}  // namespace
