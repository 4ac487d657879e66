// capture_window through the shell core on a backend without a display: the
// window lookup, the post to the main thread, the channel and the data URL.
#include <gtest/gtest.h>

#include <future>

#include "commands/commands.hpp"
#include "context/app_context.hpp"
#include "context/embedded_assets.hpp"
#include "shell/api/application.hpp"
#include "../shell/fake_backend.hpp"

namespace {
using namespace vessa_desktop_app_lib;
namespace shell = corlune::shell;
using shell::testing::FakeBackend;
using shell::testing::FakeState;

// A webview that answers snapshots with a fixed result, or keeps them.
struct FakeWebview : shell::NativeWebview {
  // When set, every snapshot request is answered at once. When empty, the completion is kept
  // uncalled, so a test can hold it or drop it.
  std::optional<shell::Result<std::string>> answer;
  std::vector<std::function<void(shell::Result<std::string>)>> kept;
  void take_snapshot_png(std::function<void(shell::Result<std::string>)> done) override {
    if (answer) {
      done(*answer);
    } else {
      kept.push_back(std::move(done));
    }
  }
  std::string uri() const override { return "corlune://localhost/index.html"; }
};

class WebviewBackend : public FakeBackend {
 public:
  // has_webview points at the fixture's flag, so a test can take the webview away after the window
  // exists.
  WebviewBackend(std::shared_ptr<FakeState> s, std::shared_ptr<FakeWebview> w, bool* has_webview)
      : FakeBackend(std::move(s)), webview_(std::move(w)), has_webview_(has_webview) {}
  bool with_webview(std::string_view, const std::function<void(shell::NativeWebview&)>& task) override {
    // With the flag false, the task is dropped without running and false is returned.
    if (!*has_webview_) return false;
    task(*webview_);
    return true;
  }

 private:
  std::shared_ptr<FakeWebview> webview_;
  bool* has_webview_;
};

class CommandsCaptureApp : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<FakeState>();
    webview_ = std::make_shared<FakeWebview>();
    auto app = shell::build_application(
        shell::new_application_builder(std::make_unique<WebviewBackend>(state_, webview_, &has_webview_)),
        corlune::context::build_app_context(corlune::context::make_embedded_asset_table()));
    ASSERT_TRUE(app) << app.error().debug;
    app_.emplace(std::move(app.value()));
  }
  void open_main_window() {
    auto w = app_->new_window_builder("main").build_window();
    ASSERT_TRUE(w) << w.error().debug;
  }
  // Runs the command on a worker while this (main) thread serves posts.
  CommandResult run_capture() {
    shell::ApplicationHandle handle = app_->handle();
    // capture_window posts to the main thread, and posted work runs only when this thread drains
    // the fake state. So the command runs on a worker while this loop drains every 5 ms until the
    // result is ready.
    auto done = std::async(std::launch::async, [handle] { return capture_window(handle); });
    while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) state_->drain();
    return done.get();
  }

  std::shared_ptr<FakeState> state_;
  std::shared_ptr<FakeWebview> webview_;
  bool has_webview_ = true;
  std::optional<shell::Application> app_;
};

TEST_F(CommandsCaptureApp, NoMainWindow) {
  auto r = run_capture();
  // No window was opened, so the lookup fails before any snapshot is asked for.
  EXPECT_EQ(r.error, "main window not found");
  EXPECT_TRUE(webview_->kept.empty());
}

TEST_F(CommandsCaptureApp, AnswersADataUrlOrTheSnapshotsError) {
  open_main_window();
  // Eight bytes make three base64 groups, twelve characters with one "=" of padding.
  webview_->answer = std::string("\x89PNG\r\n\x1a\n", 8);
  auto ok = run_capture();
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.value, "data:image/png;base64,iVBORw0KGgo=");
  webview_->answer = std::string();
  // An empty snapshot gives the prefix with nothing after it; an error is reported with the
  // "takeSnapshot error: " prefix.
  EXPECT_EQ(run_capture().value, "data:image/png;base64,");
  webview_->answer = shell::Result<std::string>(shell::ShellError::make("the view is not mapped"));
  EXPECT_EQ(run_capture().error, "takeSnapshot error: the view is not mapped");
}

TEST_F(CommandsCaptureApp, TaskDroppedUnrunClosesTheChannel) {
  open_main_window();
  has_webview_ = false;  // the window has no webview when the task comes
  EXPECT_EQ(run_capture().error, "screenshot channel closed before result arrived");
}

TEST_F(CommandsCaptureApp, CompletionDisposedUnsentClosesTheChannel) {
  open_main_window();
  shell::ApplicationHandle handle = app_->handle();
  auto done = std::async(std::launch::async, [handle] { return capture_window(handle); });
  while (webview_->kept.empty()) state_->drain();
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Destroying the completion uncalled is what the command reports as the channel closing.
  webview_->kept.clear();  // the engine drops the completion without calling it
  EXPECT_EQ(done.get().error, "screenshot channel closed before result arrived");
}

}  // namespace
