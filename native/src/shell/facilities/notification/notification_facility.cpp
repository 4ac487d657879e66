/*
 * Exposes notifications to pages as three commands. is_permission_granted and request_permission
 * both probe the notification server and answer from whether it replied. notify validates the
 * options and sends one notification under the product name that start stores. Each answer comes
 * asynchronously through a resolver copy held by the completion callback; any other command
 * returns false.
 */
#include "shell/facilities/notification/notification_facility.hpp"

#include <glib.h>

#include "corlune/build_settings.hpp"
#include "shell/facilities/notification/notification.hpp"

namespace corlune::shell {

namespace {

// Reads an optional text field of the notification options; false when it is
// there but not a UTF-8 text.
bool text_field(const Json& options, const char* field, std::string& out) {
  // An absent or null field leaves `out` unchanged, so a missing body or icon stays empty.
  if (!options.contains(field) || options[field].is_null()) return true;
  if (!options[field].is_string()) return false;
  out = options[field].get<std::string>();
  // Text that is not valid UTF-8 is refused, since GVariant strings must be UTF-8.
  return g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr);
}

}  // namespace

Result<void> NotificationFacility::start(const Json&, ApplicationHandle) {
  app_name_ = std::string(settings::kProductName);
  return success();
}

bool NotificationFacility::handle(NativeCall&& call, const CallerInfo&) {
  const std::string& command = call.message.command;
  // A copy, because the callbacks run after handle returns and must own their resolver.
  auto resolver = call.resolver;
  if (command == "is_permission_granted") {
    facilities::probe_notification_server([resolver](std::optional<std::string> error) {
      // Resolves true only when the server answered the probe.
      resolver.resolve(!error.has_value());
    });
    return true;
  }
  if (command == "request_permission") {
    facilities::probe_notification_server([resolver](std::optional<std::string> error) {
      resolver.resolve(error ? "denied" : "granted");
    });
    return true;
  }
  if (command != "notify") return false;

  const Json& args = call.message.args;
  // `title` must be present; `body` and `icon` may be left out.
  const Json* options = (args.is_object() && args.contains("options")) ? &args["options"] : nullptr;
  facilities::NotificationContent content;
  if (!options || !options->is_object() || !options->contains("title") ||
      !text_field(*options, "title", content.title) || !text_field(*options, "body", content.body) ||
      !text_field(*options, "icon", content.icon)) {
    resolver.reject(
        "invalid args for command `notify`: `options` needs a text `title` and optional text "
        "`body` and `icon`");
    return true;
  }
  facilities::send_desktop_notification(app_name_, content,
                                         [resolver](std::optional<std::string> error) {
                                           // A send failure rejects with the text built in
                                           // notification.cpp; success resolves with null.
                                           if (error) {
                                             resolver.reject(std::move(*error));
                                           } else {
                                             resolver.resolve(nullptr);
                                           }
                                         });
  return true;
}

std::unique_ptr<Facility> notification_facility() { return std::make_unique<NotificationFacility>(); }

}  // namespace corlune::shell
