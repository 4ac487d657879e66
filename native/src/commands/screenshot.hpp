#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "shell/api/application.hpp"
#include "shell/api/oneshot.hpp"

namespace vessa_desktop_app_lib::screenshot {

// What the snapshot completion sends to the waiting task.
struct SnapshotResult {
  bool ok = false;
  std::string data;  // PNG bytes, or the error text
};

// The sending end of the one-shot channel, taken out at most once.
struct SnapshotSlot {
  std::mutex m;
  std::optional<corlune::shell::OneShotSender<SnapshotResult>> sender;
};

// The main window's webview as "data:image/png;base64,..." or an error text.
// Waits on the calling (worker) thread for the main thread's snapshot.
corlune::shell::Result<std::string> capture(const corlune::shell::ApplicationHandle& app);

// Main thread: the webview's answer. Takes the sender out of the slot and
// sends the PNG bytes or the error text; a second call sends nothing.
void on_snapshot_complete(SnapshotSlot& slot, const corlune::shell::Result<std::string>& png);

// Standard Base64 (RFC 4648), padded, no line breaks.
std::string encode_base64(std::string_view bytes);

}  // namespace vessa_desktop_app_lib::screenshot
