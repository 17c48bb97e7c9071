// Signal callbacks of the GTK backend: an exception stops at GLib's C frames, is logged with the
// place of the callback, and the signal gets a plain answer. Needs GLib only, no display.
#ifdef TESSMEREL_SERVICES_GTK_TESTS
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <new>
#include <stdexcept>

#include <gio/gio.h>

#include "platform/gtk/signal_guard.h"
#include "platform/platform.h"
#include "platform/services/log.h"

namespace tessmerel::platform::gtk {
namespace {

int emitted = 0;

TEST(GtkSignalGuard, AThrowingCallbackIsStoppedLoggedAndAnsweredPlainly) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
  sink->set_pattern("%v");
  auto& logger = log::target(kWindowLogTarget);
  logger.sinks().push_back(sink);

  // Through a real emission: the signal's C frames are never unwound.
  GCancellable* cancellable = g_cancellable_new();
  g_signal_connect(cancellable, "cancelled", to_cb([](GCancellable*, gpointer) {
                     ++emitted;
                     throw std::runtime_error("injected\nfailure");
                   }),
                   nullptr);
  g_cancellable_cancel(cancellable);
  g_object_unref(cancellable);
  EXPECT_EQ(emitted, 1);

  // The answers a throwing callback gives; one that does not throw is passed through.
  using Flag = gboolean (*)(int, gpointer);
  using Pointer = gpointer (*)(int, gpointer);
  auto plain = reinterpret_cast<Flag>(to_cb([](int, gpointer) -> gboolean { throw 42; }));
  auto handled = reinterpret_cast<Flag>(to_cb<TRUE>([](int, gpointer) -> gboolean { throw std::bad_alloc(); }));
  auto none = reinterpret_cast<Pointer>(to_cb([](int, gpointer) -> gpointer { throw std::logic_error("x"); }));
  auto fine = reinterpret_cast<Flag>(to_cb<TRUE>([](int n, gpointer) -> gboolean { return n > 2; }));
  EXPECT_EQ(plain(1, nullptr), FALSE);
  EXPECT_EQ(handled(1, nullptr), TRUE);
  EXPECT_EQ(none(1, nullptr), nullptr);
  EXPECT_EQ(fine(3, nullptr), TRUE);
  EXPECT_EQ(fine(1, nullptr), FALSE);
  logger.sinks().pop_back();

  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 4u);
  // One line each, escaped, naming the function the callback was written in.
  EXPECT_NE(lines[0].find("AThrowingCallbackIsStoppedLoggedAndAnsweredPlainly"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("failed and was stopped: injected\\nfailure\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("failed with an unknown exception and was stopped\n")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("failed and was stopped: std::bad_alloc\n")) << lines[2];
}

}  // namespace
}  // namespace tessmerel::platform::gtk
#endif  // TESSMEREL_SERVICES_GTK_TESTS
