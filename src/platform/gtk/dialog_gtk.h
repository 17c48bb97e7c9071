#pragma once
// GTK 3 dialogs: GtkMessageDialog (modal to the parent when there is one) answered through
// its "response" signal, and GtkFileChooserNative for folders; never a nested main loop.
#include <functional>
#include <memory>
#include <string_view>

#include "platform/services/dialogs.h"

typedef struct _GtkWindow GtkWindow;

namespace tessmerel::platform {

// `window_of` finds the parent window of a label (null when there is none).
std::unique_ptr<Dialogs> make_gtk_dialogs(std::function<GtkWindow*(std::string_view label)> window_of);

}  // namespace tessmerel::platform
