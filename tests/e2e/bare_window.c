/* A bare GTK window holding a WebKit web view, nothing else: what a window of this toolkit and
 * engine shows first on this display, for the end-to-end tests to compare the application's
 * first frame with. Runs until it is ended.
 * Usage: e2e_bare_window <width> <height> */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  const int width = argc > 1 ? atoi(argv[1]) : 1280;
  const int height = argc > 2 ? atoi(argv[2]) : 800;
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget *view = webkit_web_view_new();
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
