// The main-thread part of an account refresh on its own: the application's bar in a real
// GtkWindow through the GTK menu service, and the account items of N sign-ins placed again and
// again (what each refresh does), against adding N items to a bare GtkMenu of the same
// window. Prints the medians. Needs a display (run under xvfb-run); see README.md.
//
//   bench_account_menu [N [ROUNDS]]   (defaults 20 and 50)
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/gtk/menu_gtk.h"
#include "shell/accounts/account_menu.h"
#include "shell/core/state.h"
#include "shell/menus/app_menu.h"
#include "../common/median.h"

namespace {

using Clock = std::chrono::steady_clock;

using tessmerel::bench::median;

void settle() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// The same organisations each round (their account texts change), or, with `others`, other
// organisations every other round (every item is replaced).
std::vector<tessmerel::KnownSignIn> sign_ins(int n, int round, bool others = false) {
  std::vector<tessmerel::KnownSignIn> out;
  for (int i = 0; i < n; ++i)
    out.push_back({fmt::format("Organisation {}", i), fmt::format("user{}@example.com", round),
                   others ? fmt::format("org_{}_{}", i, round % 2) : fmt::format("org_{}", i)});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  tessmerel::platform::GtkMenuHost host;
  host.window_of = [&](std::string_view) { return GTK_WINDOW(window); };
  host.menu_slot_of = [&](std::string_view) { return GTK_BOX(box); };
  auto menus = tessmerel::platform::make_gtk_menus(host);
  if (!menus->set_menu_bar(tessmerel::app_menu_bar({"Tessmerel", "1.0", "", ""})) || !menus->attach("main")) {
    std::fprintf(stderr, "could not build the menu bar\n");
    return 1;
  }
  auto handles = tessmerel::app_menu_handles();
  gtk_widget_show_all(window);
  settle();

  // A bare GtkMenu with a few items, in a bar of its own in the same window.
  GtkWidget* bare_bar = gtk_menu_bar_new();
  gtk_box_pack_end(GTK_BOX(box), bare_bar, FALSE, FALSE, 0);
  GtkWidget* top = gtk_menu_item_new_with_label("Bare");
  GtkWidget* bare = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), bare);
  gtk_menu_shell_append(GTK_MENU_SHELL(bare_bar), top);
  for (const char* text : {"About", "Check for Updates…", "Settings…", "Quit"})
    gtk_menu_shell_append(GTK_MENU_SHELL(bare), gtk_menu_item_new_with_label(text));
  gtk_widget_show_all(bare_bar);
  settle();

  std::vector<double> ours, replaced, bare_add;
  std::vector<GtkWidget*> added(static_cast<std::size_t>(n));
  if (!tessmerel::place_account_items(*menus, *handles, sign_ins(n, -1))) return 1;
  settle();
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    if (!tessmerel::place_account_items(*menus, *handles, sign_ins(n, r, true))) return 1;
    replaced.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    settle();
    if (!tessmerel::place_account_items(*menus, *handles, sign_ins(n, r))) return 1;
    settle();
    t0 = Clock::now();
    if (!tessmerel::place_account_items(*menus, *handles, sign_ins(n, r + 1))) return 1;
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    settle();

    t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      added[static_cast<std::size_t>(i)] =
          gtk_menu_item_new_with_label(fmt::format("Signed in to Organisation {} as user{}@example.com", i, r).c_str());
      gtk_menu_shell_insert(GTK_MENU_SHELL(bare), added[static_cast<std::size_t>(i)], 2 + i);
      gtk_widget_show_all(added[static_cast<std::size_t>(i)]);
    }
    bare_add.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    settle();
    for (GtkWidget* w : added) gtk_widget_destroy(w);
    settle();
  }
  const double a = median(ours), b = median(bare_add);
  const double c = median(replaced);
  std::printf("%d items added to a bare GtkMenu:            %.3f ms (median of %d)\n", n, b, rounds);
  std::printf("account items, the same %d organisations:    %.3f ms   ratio %.2f (target <= 2)\n", n, a, a / b);
  std::printf("account items, %d other organisations:       %.3f ms   ratio %.2f\n", n, c, c / b);
  return 0;
}
