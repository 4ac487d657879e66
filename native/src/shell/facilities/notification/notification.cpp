/*
 * Sends one D-Bus method call to the desktop notification server in two asynchronous steps.
 * call_server heap-allocates a Call holding the method, its parameters and the completion
 * callback. g_bus_get then looks up the session bus, on_bus issues the method call, and on_reply
 * reads the answer. The Call travels as raw user data and is taken back into a unique_ptr in each
 * callback, so it is freed once on every path and `done` runs once, with nothing or an error text.
 */
#include "shell/facilities/notification/notification.hpp"

#include <gio/gio.h>

#include <memory>

namespace corlune::shell::facilities {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A server that hangs must not leave the page's promise pending for the
// bus's default 25 s.
constexpr int kCallTimeoutMs = 5000;

// Takes ownership of the error and frees it after copying its message; a null error or message
// yields the fallback text.
std::string take_message(GError* err, const char* fallback) {
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return text;
}

// One D-Bus method call on the notification server; the session bus is
// looked up first (GIO shares one connection per process).
struct Call {
  std::string method;
  GVariant* params = nullptr;  // floating until passed to the call
  NotifyDone done;
};

void on_reply(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (!reply) {
    // Strips the D-Bus remote-error prefix so the page sees only the server's own text.
    if (err) g_dbus_error_strip_remote_error(err);
    call->done("the notification server did not answer: " +
               take_message(err, "unknown error"));
    return;
  }
  // The reply's contents are not used: any successful return counts as an answer, which is what
  // the probe relies on.
  g_variant_unref(reply);
  call->done(std::nullopt);
}

void on_bus(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &err);
  if (!bus) {
    // The call was never made, so floating parameters would leak; sinking then unreffing frees
    // them. The probe passes none.
    if (call->params) g_variant_unref(g_variant_ref_sink(call->params));
    call->done("no session bus for notifications: " + take_message(err, "unknown error"));
    return;
  }
  // The parameters pass to the call, which consumes their floating reference; clearing the field
  // records that the Call no longer owns them.
  GVariant* params = call->params;
  call->params = nullptr;
  // Copied so the argument list below does not read through `call` while `call.release()` in the
  // same list may already have nulled it.
  const std::string method = call->method;
  g_dbus_connection_call(bus, kBusName, kObjectPath, kInterface, method.c_str(), params, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_reply,
                         call.release());
  g_object_unref(bus);
}

void call_server(std::string method, GVariant* params, NotifyDone done) {
  auto* call = new Call{std::move(method), params, std::move(done)};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, call);
}

}  // namespace

void probe_notification_server(NotifyDone done) {
  call_server("GetServerInformation", nullptr, std::move(done));
}

void send_desktop_notification(const std::string& app_name, const NotificationContent& content,
                               NotifyDone done) {
  // Notify takes the app name, a replaces id of 0 (a new notification), icon, summary, body, empty
  // actions and hints, and an expiry of -1 (the server's default).
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* params = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, content.icon.c_str(),
                                   content.title.c_str(), content.body.c_str(), &actions, &hints,
                                   -1);
  call_server("Notify", params, std::move(done));
}

}  // namespace corlune::shell::facilities
