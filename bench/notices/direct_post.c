// Posts N notifications straight to the notification server on the session bus, one after the
// other (each waits for its reply; with a second argument, GAP ms after it), and prints for each
// the CLOCK_REALTIME microsecond at which it was sent: the floor of the inbox benchmark
// (inbox_bench.py).
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int main(int argc, char** argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 200;
  const int gap_ms = argc > 2 ? atoi(argv[2]) : 0;
  GError* error = NULL;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!bus) {
    fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  for (int i = 0; i < n; ++i) {
    char title[64];
    snprintf(title, sizeof title, "Direct post %d", i);
    if (gap_ms > 0) g_usleep((gulong)gap_ms * 1000);
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* params = g_variant_new("(susssasa{sv}i)", "Tessmerel", 0u, "", title, "T-1 · A row", &actions, &hints, -1);
    const long long sent = now_us();
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                  "org.freedesktop.Notifications", "Notify", params,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, NULL, &error);
    if (!reply) {
      fprintf(stderr, "post %d failed: %s\n", i, error->message);
      return 1;
    }
    g_variant_unref(reply);
    printf("%s\t%lld\n", title, sent);
    fflush(stdout);
  }
  g_object_unref(bus);
  return 0;
}
