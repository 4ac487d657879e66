#include "commands/screenshot.hpp"

#include <sodium.h>

#include <memory>
#include <utility>

namespace vessa_desktop_app_lib::screenshot {

namespace shell = corlune::shell;

namespace {

void request_snapshot(shell::NativeWebview& webview, std::shared_ptr<SnapshotSlot> slot) {
  // The completion holds its own reference; this task's goes when it ends.
  webview.take_snapshot_png(
      [slot](shell::Result<std::string> png) { on_snapshot_complete(*slot, png); });
}

}  // namespace

std::string encode_base64(std::string_view in) {
  std::string out(sodium_base64_ENCODED_LEN(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()),
                    in.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

void on_snapshot_complete(SnapshotSlot& slot, const shell::Result<std::string>& png) {
  std::optional<shell::OneShotSender<SnapshotResult>> sender;
  {
    std::lock_guard lock(slot.m);
    sender = std::move(slot.sender);
    slot.sender.reset();
  }
  if (!sender) return;
  SnapshotResult result;
  if (!png) {
    // The webview reports an error text; none at all means it gave no image.
    const std::string& message = png.error().display;
    result = {false, message.empty() ? std::string("takeSnapshot returned nil image")
                                     : "takeSnapshot error: " + message};
  } else {
    result = {true, png.value()};
  }
  // A receiver that is gone gives the value back; it is dropped.
  (void)sender->send(std::move(result));
}

shell::Result<std::string> capture(const shell::ApplicationHandle& app) {
  std::optional<shell::AppWindow> window = app.find_app_window("main");
  if (!window) return shell::ShellError::make("main window not found");
  auto [tx, rx] = shell::one_shot_channel<SnapshotResult>();
  auto slot = std::make_shared<SnapshotSlot>();
  slot->sender.emplace(std::move(tx));
  // The posted task owns the slot's only reference: when it is dropped
  // unrun, the sender goes with it and the channel closes.
  auto posted = window->run_with_native_webview(
      [slot = std::move(slot)](shell::NativeWebview& webview) { request_snapshot(webview, slot); });
  if (!posted) {
    return shell::ShellError::make("dispatching the snapshot task to the webview failed: " +
                                   posted.error().debug);
  }
  std::optional<SnapshotResult> result = rx.recv();
  if (!result) return shell::ShellError::make("screenshot channel closed before result arrived");
  if (!result->ok) return shell::ShellError::make(std::move(result->data));
  return "data:image/png;base64," + encode_base64(result->data);
}

}  // namespace vessa_desktop_app_lib::screenshot
