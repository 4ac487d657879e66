// Desktop notifications over a private session bus that this test starts
// (its own dbus-daemon on a socket in a temp folder, no service activation),
// with an in-process stand-in for the notification server.

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/facilities/notification/notification.hpp"
#include "temp_dir.hpp"

// Passed to posix_spawnp, so the daemon inherits this process's environment.
extern char** environ;

using corlune::shell::facilities::NotificationContent;
using corlune::shell::facilities::probe_notification_server;
using corlune::shell::facilities::send_desktop_notification;
using facilities_test::TempDir;
using facilities_test::write_text;

namespace {

// Runs the default main context until `done` says so (or a generous limit).
template <class Pred>
void pump_until(Pred done) {
  // Iterations do not block, so the 1 ms sleep keeps the loop from spinning. On hitting the 20 s
  // limit it returns quietly, and callers then check the outcome themselves.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < limit) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct Outcome {
  bool finished = false;
  std::optional<std::string> error;
};

// The result comes back through the default main context, so the context is pumped until the
// callback has run.
Outcome probe() {
  Outcome out;
  probe_notification_server([&](std::optional<std::string> e) {
    out.finished = true;
    out.error = std::move(e);
  });
  pump_until([&] { return out.finished; });
  return out;
}

Outcome notify(const NotificationContent& content) {
  Outcome out;
  send_desktop_notification("Corlune", content, [&](std::optional<std::string> e) {
    out.finished = true;
    out.error = std::move(e);
  });
  pump_until([&] { return out.finished; });
  return out;
}

// The bus config listens on a socket in the given folder, uses EXTERNAL auth, and allows any
// sender, owner and user. --nofork makes the spawned pid the daemon itself, so the destructor can
// signal and reap it. If the spawn fails, pid_ stays -1.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) {
    const auto socket = dir / "bus";
    address_ = "unix:path=" + socket.string();
    const auto conf = dir / "bus.conf";
    write_text(conf,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>" + address_ + "</listen>"
               "<auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n");
    const std::string conf_arg = "--config-file=" + conf.string();
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), const_cast<char*>(conf_arg.c_str()),
                               const_cast<char*>("--nofork"), nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Waits up to 2000 × 5 ms = 10 s for the socket file to appear.
    for (int i = 0; i < 2000 && pid_ > 0 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // waitpid after SIGTERM reaps the daemon so that no zombie is left behind.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Stands in for the desktop's notification server: owns the well-known name
// and records what it is asked to show.
class FakeNotificationServer {
 public:
  struct Shown {
    std::string app, icon, title, body;
  };

  // If connecting or owning the name fails, a failure is added and the constructor returns early;
  // the destructor copes with either pointer being null. The object is registered before the name
  // is requested, so a call routed once the name is owned finds a handler.
  explicit FakeNotificationServer(const std::string& address) {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      ADD_FAILURE() << "fake server cannot connect: " << (err ? err->message : "?");
      if (err) g_error_free(err);
      return;
    }
    static const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Only the method-call handler is set; there are no property handlers.
    static const GDBusInterfaceVTable vtable = {&FakeNotificationServer::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!r) {
      ADD_FAILURE() << "fake server cannot own its name: " << (err ? err->message : "?");
      if (err) g_error_free(err);
      return;
    }
    g_variant_unref(r);
  }
  ~FakeNotificationServer() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (info_) g_dbus_node_info_unref(info_);
  }

  // Filled by on_call when the main context dispatches a Notify; the test reads it after pumping.
  std::vector<Shown> shown;

 private:
  // The &s formats borrow strings from params, and these are copied into Shown before params goes
  // away. Both iterators must be freed. Notify replies with id 1. Any other method, and the
  // interface declares only GetServerInformation besides Notify, gets four fixed strings.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<FakeNotificationServer*>(self_ptr);
    if (std::string(method) == "Notify") {
      const char *app, *icon, *title, *body;
      guint32 replaces;
      gint32 timeout;
      GVariantIter *actions, *hints;
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &title, &body, &actions,
                    &hints, &timeout);
      self->shown.push_back({app, icon, title, body});
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
    } else {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    }
  }

  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
};

}  // namespace

// One process-wide session bus connection is cached by GIO once made, so the
// three situations run in order in one test: no bus, a bus without a server,
// a bus with a server.
TEST(Notification, FailsWithATextUntilAServerAnswers) {
  TempDir tmp;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp.path() / "nobody-listens").string()).c_str(), 1);
  Outcome none = probe();
  ASSERT_TRUE(none.finished);
  ASSERT_TRUE(none.error.has_value());
  EXPECT_EQ(none.error->rfind("no session bus for notifications: ", 0), 0u) << *none.error;
  Outcome none_notify = notify({"Title", "Body", ""});
  ASSERT_TRUE(none_notify.error.has_value());

  PrivateBus bus(tmp.path());
  ASSERT_TRUE(bus.running()) << "dbus-daemon could not be started";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  // The bus now exists but nobody owns the notification name, so the probe fails with a different
  // prefix.
  Outcome no_server = probe();
  // GIO's shared connection ends the process when its bus goes away; the
  // test's bus goes away at the end of this test.
  if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
  }
  ASSERT_TRUE(no_server.finished);
  ASSERT_TRUE(no_server.error.has_value());
  EXPECT_EQ(no_server.error->rfind("the notification server did not answer: ", 0), 0u) << *no_server.error;
  EXPECT_TRUE(notify({"Title", "Body", ""}).error.has_value());

  // The server uses its own connection, and its handler dispatches through the same default
  // context, so pumping in probe and notify serves both sides.
  FakeNotificationServer server(bus.address());
  Outcome present = probe();
  ASSERT_TRUE(present.finished);
  EXPECT_FALSE(present.error.has_value()) << *present.error;

  Outcome sent = notify({"Update ready", "Version 0.4.29 is installed", "dialog-information"});
  // notify can finish before the handler has stored the request, so the context is pumped again
  // until shown is filled.
  pump_until([&] { return !server.shown.empty(); });
  EXPECT_FALSE(sent.error.has_value()) << *sent.error;
  ASSERT_EQ(server.shown.size(), 1u);
  EXPECT_EQ(server.shown[0].app, "Corlune");
  EXPECT_EQ(server.shown[0].title, "Update ready");
  EXPECT_EQ(server.shown[0].body, "Version 0.4.29 is installed");
  EXPECT_EQ(server.shown[0].icon, "dialog-information");
}
