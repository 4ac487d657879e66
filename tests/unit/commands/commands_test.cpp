// The native commands below the shell: results, UpdateInfo, progress events,
// settling the page's call, and the capture's completion and channel.
#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "commands/screenshot.hpp"

namespace {
using namespace vessa_desktop_app_lib;
namespace shell = corlune::shell;
namespace upd = corlune::shell::updater;

// to_json writes the fields in declaration order with no spaces, and an empty body becomes JSON
// null rather than being left out.
TEST(CommandsUpdateInfo, CompactJsonInDeclarationOrder) {
  EXPECT_EQ(to_json(UpdateInfo{true, "0.5.0", "0.4.28", std::nullopt}).dump(),
            R"({"available":true,"version":"0.5.0","current_version":"0.4.28","body":null})");
  // The notes mix a quote, a backslash, a newline and a two-byte UTF-8 character: the first three
  // come out escaped, while the UTF-8 bytes pass through unchanged.
  const std::string notes = "say \"hi\" \\ now\nnext line \xc3\xa9";
  Json j = to_json(UpdateInfo{true, "1.0.0-rc.1+7", "0.4.28", notes});
  EXPECT_EQ(j.dump(),
            "{\"available\":true,\"version\":\"1.0.0-rc.1+7\",\"current_version\":\"0.4.28\","
            "\"body\":\"say \\\"hi\\\" \\\\ now\\nnext line \xc3\xa9\"}");
  // Parsing the dump back must give the original notes, so the escaping loses nothing.
  EXPECT_EQ(Json::parse(j.dump())["body"], notes);
}

// Each reporter keeps its own running sum: pieces of 1000, 1000 and 500 against a total of 2500
// give 1000, 2000 and 2500, one event per piece.
TEST(CommandsProgress, OneEventPerPieceWithRunningTotal) {
  std::vector<std::pair<std::string, std::string>> events;
  auto report = make_progress_reporter(
      [&](std::string_view name, const Json& payload) { events.emplace_back(name, payload.dump()); });
  report(1000, 2500);
  report(1000, 2500);
  report(500, 2500);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "update-download-progress");
  EXPECT_EQ(events[0].second, R"({"downloaded":1000,"total":2500})");
  EXPECT_EQ(events[1].second, R"({"downloaded":2000,"total":2500})");
  EXPECT_EQ(events[2].second, R"({"downloaded":2500,"total":2500})");

  // Each reporter counts its own bytes; no length gives null.
  auto other = make_progress_reporter(
      [&](std::string_view, const Json& payload) { events.emplace_back("other", payload.dump()); });
  other(0, std::nullopt);
  // The largest unsigned 64-bit value, added to the earlier 0, comes out digit for digit, so the
  // count is neither wrapped nor rounded.
  other(18446744073709551615u, std::nullopt);
  EXPECT_EQ(events[3].second, R"({"downloaded":0,"total":null})");
  EXPECT_EQ(events[4].second, R"({"downloaded":18446744073709551615,"total":null})");
}

// A resolver settles only once: the failure rejects with its bare text, and the later success on
// the same resolver adds nothing to seen; a fresh resolver then resolves with JSON null.
TEST(CommandsResult, SettlesWithTheValueOrTheBareText) {
  std::vector<std::string> seen;
  shell::CallResolver resolver([&](Json v) { seen.push_back("resolve " + v.dump()); },
                               [&](std::string e) { seen.push_back("reject " + e); });
  settle(resolver, CommandResult::failure("no update available"));
  settle(resolver, CommandResult::success(nullptr));  // already settled: nothing
  shell::CallResolver second([&](Json v) { seen.push_back("resolve " + v.dump()); },
                             [&](std::string e) { seen.push_back("reject " + e); });
  settle(second, CommandResult::success(nullptr));
  EXPECT_EQ(seen, (std::vector<std::string>{"reject no update available", "resolve null"}));
}

// An updater error's message reaches the result unchanged for both check and install, and a failed
// install neither emits an event nor calls the restart callback.
TEST(CommandsResult, SelfUpdaterErrorsPassUnchanged) {
  const SelfUpdaterResult failed(upd::UpdaterError("Failed to determine updater package extract path."));
  int emitted = 0, restarted = 0;
  auto check = check_with(failed);
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.error, "Failed to determine updater package extract path.");
  auto install = install_with(failed, [&](std::string_view, const Json&) { ++emitted; },
                              [&] { ++restarted; });
  EXPECT_EQ(install.error, "Failed to determine updater package extract path.");
  EXPECT_EQ(emitted + restarted, 0);
}

// Standard padded base64: one byte gives two characters plus '==', two bytes give three plus '=',
// and three give four with no padding.
TEST(CommandsCapture, Base64OfPngBytes) {
  using screenshot::encode_base64;
  EXPECT_EQ(encode_base64(""), "");
  EXPECT_EQ(encode_base64("\x89"), "iQ==");
  EXPECT_EQ(encode_base64("\x89P"), "iVA=");
  EXPECT_EQ(encode_base64("\x89PN"), "iVBO");
  // Ten bytes, including a zero that only the length constructor keeps, leave a one-byte remainder
  // after three full groups, hence the trailing '=='.
  EXPECT_EQ(encode_base64(std::string("\x89PNG\r\n\x1a\n\0\xff", 10)), "iVBORw0KGgoA/w==");
}

// The completion against a real one-shot channel.
TEST(CommandsCapture, CompletionSendsOnceAndMapsErrors) {
  using screenshot::SnapshotResult;
  using screenshot::SnapshotSlot;
  // A PNG string, even an empty one, succeeds with its bytes unchanged; an error with a message is
  // prefixed with takeSnapshot error; an error with an empty message is reported as a nil image.
  const struct {
    shell::Result<std::string> png;
    bool ok;
    std::string data;
  } cases[] = {
      {std::string("\x89PNG"), true, "\x89PNG"},
      {std::string(), true, ""},
      {shell::ShellError::make("Rendering was interrupted"), false, "takeSnapshot error: Rendering was interrupted"},
      {shell::ShellError::make(""), false, "takeSnapshot returned nil image"},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = shell::one_shot_channel<SnapshotResult>();
    SnapshotSlot slot;
    // The slot owns the sending end, and on_snapshot_complete takes it out, so the slot being
    // empty is what stops the second completion from sending.
    slot.sender.emplace(std::move(tx));
    screenshot::on_snapshot_complete(slot, c.png);
    // A second completion finds the slot empty and sends nothing.
    screenshot::on_snapshot_complete(slot, std::string("second"));
    // recv yields the first completion's result, never "second", showing that only one value went
    // through the channel.
    auto got = rx.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ok, c.ok);
    EXPECT_EQ(got->data, c.data);
    // Each completion leaves the slot without a sender, whatever the outcome.
    EXPECT_FALSE(slot.sender);
  }
}

// Destroying a slot whose sender was never used closes the channel, so recv returns no value
// instead of waiting.
TEST(CommandsCapture, SlotDroppedUnsentClosesTheChannel) {
  using screenshot::SnapshotResult;
  auto [tx, rx] = shell::one_shot_channel<SnapshotResult>();
  {
    auto slot = std::make_shared<screenshot::SnapshotSlot>();
    slot->sender.emplace(std::move(tx));
  }
  EXPECT_FALSE(rx.recv());
  // A receiver that is gone: the completion's send is dropped quietly.
  auto [tx2, rx2] = shell::one_shot_channel<SnapshotResult>();
  screenshot::SnapshotSlot slot;
  slot.sender.emplace(std::move(tx2));
  { auto gone = std::move(rx2); }
  // The send to a closed receiver does not throw, and the sender is still taken out of the slot.
  screenshot::on_snapshot_complete(slot, std::string("png"));
  EXPECT_FALSE(slot.sender);
}

}  // namespace
