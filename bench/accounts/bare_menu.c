/* The floor of the account menu's main-thread work: a GtkWindow with a GtkMenuBar whose first
 * submenu holds a few items, as in the application; N times, adds COUNT labelled items to that
 * GtkMenu (created, appended, shown) and notes the CLOCK_MONOTONIC nanoseconds it took, then
 * removes them (not timed) and lets the main loop run. Prints one line per round:
 * "<add ns> <remove+add ns>", the second timing the removal of the items added before
 * followed by adding COUNT new ones (what a refresh of the same sign-ins does).
 *
 *   bench_bare_menu [COUNT [ROUNDS]]      (defaults 20 and 30; needs a display)
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void settle(void) {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

static void add_items(GtkWidget* menu, GtkWidget** items, int count, int round) {
  for (int i = 0; i < count; ++i) {
    char label[96];
    snprintf(label, sizeof label, "Signed in to Organisation %d as someone%d@example.com", i, round);
    items[i] = gtk_menu_item_new_with_label(label);
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu), items[i], 2 + i);
    gtk_widget_show_all(items[i]);
  }
}

static void remove_items(GtkWidget** items, int count) {
  for (int i = 0; i < count; ++i) gtk_widget_destroy(items[i]);
}

int main(int argc, char** argv) {
  const int count = argc > 1 ? atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? atoi(argv[2]) : 30;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkWidget* bar = gtk_menu_bar_new();
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  GtkWidget* top = gtk_menu_item_new_with_label("Tessmerel");
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  const char* fixed[] = {"About Tessmerel", "Check for Updates…", "Settings…", "Quit Tessmerel"};
  for (int i = 0; i < 4; ++i) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(fixed[i]));
  gtk_widget_show_all(window);
  settle();

  GtkWidget** items = calloc((size_t)count, sizeof *items);
  add_items(menu, items, count, -1);
  settle();
  for (int r = 0; r < rounds; ++r) {
    remove_items(items, count);
    settle();
    long long t0 = now_ns();
    add_items(menu, items, count, r);
    long long add = now_ns() - t0;
    settle();
    t0 = now_ns();
    remove_items(items, count);
    add_items(menu, items, count, r);
    long long replace = now_ns() - t0;
    settle();
    printf("%lld %lld\n", add, replace);
  }
  free(items);
  return 0;
}
