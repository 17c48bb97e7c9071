// The least any listener can do for an inbox line: runs the command given (the stand-in's inbox
// stream), reads its standard output on a thread of its own with plain blocking reads, and for
// each complete line posts "Pipe post K" (K counting lines from 0) to the notification server at
// once, from that thread, through GDBus as the application does. No parsing, no settings, no
// focus check, no hop to another thread of ours. The floor of the inbox benchmark's inbox figure
// (inbox_bench.py): what a pipe and a GDBus post cost on this machine, whoever reads the line.
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static GDBusConnection* bus;

static void answered(GObject* source, GAsyncResult* result, gpointer data) {
  (void)data;
  GError* error = NULL;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
  } else {
    fprintf(stderr, "post failed: %s\n", error->message);
    g_error_free(error);
  }
}

static void post(long k) {
  char title[64];
  snprintf(title, sizeof title, "Pipe post %ld", k);
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("io.tessmerel.workbench"));
  GVariant* params = g_variant_new("(susssasa{sv}i)", "Tessmerel", 0u, "", title, "T-1 · A row", &actions, &hints, -1);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", params, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, NULL, answered, NULL);
}

static gpointer read_lines(gpointer data) {
  const int fd = GPOINTER_TO_INT(data);
  char block[4096];
  long lines = 0;
  for (;;) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i)
      if (block[i] == '\n') post(lines++);
  }
  exit(0);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  GError* error = NULL;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!bus) {
    fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  int out = -1;
  if (!g_spawn_async_with_pipes(NULL, argv + 1, NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, NULL, NULL, &out, NULL,
                                &error)) {
    fprintf(stderr, "could not start %s: %s\n", argv[1], error->message);
    return 1;
  }
  g_thread_new("reader", read_lines, GINT_TO_POINTER(out));
  // The answers come back on the main context, as they do in the application.
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_main_loop_run(loop);
  return 0;
}
