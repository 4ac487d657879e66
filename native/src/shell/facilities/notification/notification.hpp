#pragma once
// Desktop notifications through the session bus's notification server
// (org.freedesktop.Notifications). Without a session bus or a server every
// request fails with an error text; nothing here aborts.

#include <functional>
#include <optional>
#include <string>

namespace corlune::shell::facilities {

struct NotificationContent {
  std::string title;
  std::string body;
  std::string icon;  // icon name or file URI; empty for none
};

// Each call is asynchronous and calls `done` exactly once from the calling
// thread's default main context (the main loop, in the running program), with
// an error text on failure.
using NotifyDone = std::function<void(std::optional<std::string> error)>;

// Whether a notification server answers on the session bus. A server that the
// bus starts on demand counts as present.
void probe_notification_server(NotifyDone done);

// Shows one notification under the application's name.
void send_desktop_notification(const std::string& app_name, const NotificationContent& content,
                               NotifyDone done);

}  // namespace corlune::shell::facilities
