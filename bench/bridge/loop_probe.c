// Main-loop probe: asks the running program, over the session bus, for its
// action list (answered on its main loop) again and again, and writes one
// line per answer: "<ms since start> <round trip ms>". Ends when the name
// leaves the bus or after the given number of seconds.
//
//   corlune_bench_loop_probe <bus name> <object path> <pause ms> <seconds>
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s <bus name> <object path> <pause ms> <seconds>\n", argv[0]);
    return 2;
  }
  const char* name = argv[1];
  const char* path = argv[2];
  const gint64 pause_us = atoi(argv[3]) * G_GINT64_CONSTANT(1000);
  const gint64 end = g_get_monotonic_time() + atoi(argv[4]) * G_GINT64_CONSTANT(1000000);
  GError* error = NULL;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!bus) {
    fprintf(stderr, "loop probe: %s\n", error->message);
    return 1;
  }
  const gint64 start = g_get_monotonic_time();
  while (g_get_monotonic_time() < end) {
    gint64 sent = g_get_monotonic_time();
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, "org.gtk.Actions", "List", NULL,
                                                  NULL, G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT,
                                                  NULL, &error);
    gint64 answered = g_get_monotonic_time();
    if (!reply) {
      // Not (or no longer) on the bus: the program is starting or gone.
      g_clear_error(&error);
    } else {
      g_variant_unref(reply);
      printf("%.1f %.2f\n", (answered - start) / 1000.0, (answered - sent) / 1000.0);
      fflush(stdout);
    }
    g_usleep(pause_us);
  }
  g_object_unref(bus);
  return 0;
}
