#pragma once
// GTK-only access to the widgets behind a window label, for the GTK services (menu bar,
// dialogs parented to a window). Main thread only. Each window is a GtkWindow holding a
// vertical GtkBox: the menu bar slot at the top (pack it with gtk_box_pack_start and
// gtk_box_reorder_child(box, bar, 0)), the web view below it filling the rest.
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/platform.h"

namespace tessmerel::platform::gtk {

// nullptr when no window has that label, or when app is not the GTK backend.
GtkWindow* gtk_window_of(App& app, std::string_view label);
GtkBox* gtk_window_box(App& app, std::string_view label);
WebKitWebView* gtk_web_view_of(App& app, std::string_view label);
// Whether the window is mapped under an empty shape while its page draws its first screen:
// nothing of it is on screen and it takes no pointer event.
bool gtk_window_unseen(App& app, std::string_view label);
// The application's icon at its full size (a new reference), or nullptr when it has none.
GdkPixbuf* gtk_app_icon(App& app);

}  // namespace tessmerel::platform::gtk
