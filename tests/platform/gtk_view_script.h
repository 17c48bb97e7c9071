#pragma once
// Runs a script in a web view the window layer does not list as a window (the view that holds
// the process of our own pages) or in a world of its own, for the tests in real windows.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

namespace tessmerel::gtk_test {

// Evaluates `script` in `view` (in the isolated world `world`, or the page's when null) and
// hands `then` its value when that is a string; nullopt when the script failed or gave
// anything else.
inline void string_of_script(WebKitWebView* view, const std::string& script, const char* world,
                             std::function<void(std::optional<std::string>)> then) {
  using Then = std::function<void(std::optional<std::string>)>;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, world, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Then> then(static_cast<Then*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        std::optional<std::string> text;
        if (value && jsc_value_is_string(value)) {
          char* chars = jsc_value_to_string(value);
          text = chars ? chars : "";
          g_free(chars);
        }
        if (value) g_object_unref(value);
        (*then)(std::move(text));
      },
      new Then(std::move(then)));
}

}  // namespace tessmerel::gtk_test
