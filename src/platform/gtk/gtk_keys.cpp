// Keys of a window that its page and the menu's accelerators leave alone.
//
// Undo and redo: the web view hands every key to its page first. The engine does nothing with
// Ctrl+Z and Shift+Ctrl+Z, and a key the page did not take (no handler kept it with
// preventDefault) comes back to the view, which passes it on: only then is it the Edit menu's
// Undo or Redo (a window accelerator would take the key before a page's own editor sees it).
//
// F6: a window that never takes the keyboard by itself (WindowOptions::reached_with_f6, the
// notice) is reached from its owner with F6, as browsers move between their panes. F6 and
// Shift+F6 go round the owner and its windows of that kind that are on screen, in the order
// they were made; Escape in such a window gives the keyboard back to its owner (its page hears
// the key as well: the notice is dismissed as its close control would). In a window without
// such a neighbour F6 is the page's.
#include <algorithm>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_app_impl.h"

namespace tessmerel::platform::gtk {
namespace {

// The modifiers the key was pressed with, of those shortcuts use (Num Lock and the like aside).
guint shortcut_mods(const GdkEventKey* event) { return event->state & gtk_accelerator_get_default_mod_mask(); }

}  // namespace

void GtkApp::connect_keys(GtkWin* w) {
  g_signal_connect(w->window, "key-press-event",
                   to_cb([](GtkWidget*, GdkEventKey* event, GtkWin* win) { return win->app->on_window_key(win, event); }),
                   w);
  // After the view's own handler: it runs only for a key the page has had and left.
  g_signal_connect_after(w->view, "key-press-event", to_cb([](GtkWidget*, GdkEventKey* event, GtkWin* win) {
                           return win->app->on_key_left_by_page(win, event);
                         }),
                         w);
}

gboolean GtkApp::on_key_left_by_page(GtkWin* w, GdkEventKey* event) {
  if (w->spare) return FALSE;
  const guint mods = shortcut_mods(event);
  if (gdk_keyval_to_lower(event->keyval) != GDK_KEY_z || !(mods & GDK_CONTROL_MASK) ||
      (mods & ~(GDK_CONTROL_MASK | GDK_SHIFT_MASK)))
    return FALSE;
  webkit_web_view_execute_editing_command(
      w->view, (mods & GDK_SHIFT_MASK) ? WEBKIT_EDITING_COMMAND_REDO : WEBKIT_EDITING_COMMAND_UNDO);
  return TRUE;
}

gboolean GtkApp::on_window_key(GtkWin* w, GdkEventKey* event) {
  if (w->spare) return FALSE;
  const guint mods = shortcut_mods(event);
  if (event->keyval == GDK_KEY_F6 && !(mods & ~GDK_SHIFT_MASK))
    return pass_keyboard(w, (mods & GDK_SHIFT_MASK) ? -1 : 1, event->time);
  if (event->keyval == GDK_KEY_Escape && !mods && w->options.reached_with_f6 && w->options.owner)
    if (GtkWin* owner = find(*w->options.owner)) give_keyboard(owner, event->time);
  return FALSE;
}

// Whether the window is on screen and can have the keyboard.
static bool reachable(const GtkWin* w) {
  return !w->destroyed && !w->awaiting_first_draw && !w->unseen && !w->minimized &&
         gtk_widget_get_mapped(GTK_WIDGET(w->window));
}

bool GtkApp::pass_keyboard(GtkWin* w, int step, guint32 time) {
  GtkWin* owner = w->options.reached_with_f6 && w->options.owner ? find(*w->options.owner) : w;
  if (!owner) return false;
  std::vector<GtkWin*> ring{owner};
  std::vector<GtkWin*> owned;
  for (const auto& [label, other] : windows_)
    if (other->options.reached_with_f6 && other->options.owner == owner->label && reachable(other.get()))
      owned.push_back(other.get());
  std::sort(owned.begin(), owned.end(), [](const GtkWin* a, const GtkWin* b) { return a->serial < b->serial; });
  ring.insert(ring.end(), owned.begin(), owned.end());
  if (ring.size() < 2) return false;
  const auto at = std::find(ring.begin(), ring.end(), w);
  const std::ptrdiff_t i = at == ring.end() ? 0 : at - ring.begin();
  const std::ptrdiff_t n = std::ptrdiff_t(ring.size());
  give_keyboard(ring[std::size_t(((i + step) % n + n) % n)], time);
  return true;
}

// The window comes to the front with the keyboard in its page, as asked by the key pressed at
// `time` (a window manager that guards against windows taking the focus honours it).
void GtkApp::give_keyboard(GtkWin* w, guint32 time) {
  gtk_window_present_with_time(w->window, time);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
}

}  // namespace tessmerel::platform::gtk
