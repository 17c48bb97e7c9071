#pragma once
// GTK 3 menus: each attached window gets its own GtkMenuBar built from the shared model
// (a widget has one parent), packed at the top of the window's content box, with a
// GtkAccelGroup for the accelerators. Changes to the model are applied to every bar.
#include <functional>
#include <memory>
#include <string_view>

#include "platform/services/menus.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkBox GtkBox;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GdkPixbuf GdkPixbuf;

namespace tessmerel::platform {

// Each menu item widget with an id carries it as object data under this key (a C string).
inline constexpr const char* kGtkMenuItemIdKey = "tessmerel-menu-id";

struct GtkMenuHost {
  // The window of a label (null when there is none).
  std::function<GtkWindow*(std::string_view label)> window_of;
  // The vertical box slot at the top of the window where the bar goes (null: none).
  std::function<GtkBox*(std::string_view label)> menu_slot_of;
  // The web view of a label: with it, the edit items (Undo, Redo, Cut, Copy, Paste, Select
  // All) run the web view's editing commands when no standard hook is set. Their shortcuts
  // are shown but left to the web view itself.
  std::function<WebKitWebView*(std::string_view label)> web_view_of;
  // The application's icon for the About dialog's logo: a new reference, or null (GTK then
  // draws a placeholder).
  std::function<GdkPixbuf*()> logo;
};

// Create on the main thread (the thread that runs GTK); calls from other threads are refused.
std::unique_ptr<Menus> make_gtk_menus(GtkMenuHost host);

}  // namespace tessmerel::platform
