#pragma once
// A private Xvfb display for the GTK backend's tests, started once per test program.
#include <csignal>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessmerel::gtk_test {

// Starts Xvfb on a free display once per process (stopped at exit) and initialises GTK.
inline bool gtk_ready() {
  static const bool ready = [] {
    static pid_t xvfb = -1;
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
      // Xvfb picks a free display itself and writes its number once it accepts clients, so
      // test programs running side by side never share (or fight over) a display.
      int fds[2];
      if (::pipe(fds) == 0) {
        xvfb = ::fork();
        if (xvfb == 0) {
          ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the test program, even on a crash
          ::close(fds[0]);
          const std::string fd = std::to_string(fds[1]);
          ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                   nullptr);
          ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) {
          ::setenv("DISPLAY", (":" + number).c_str(), 1);
          std::atexit([] {
            if (xvfb > 0) {
              ::kill(xvfb, SIGTERM);
              ::waitpid(xvfb, nullptr, 0);
            }
          });
        } else if (xvfb > 0) {
          ::kill(xvfb, SIGTERM);
          ::waitpid(xvfb, nullptr, 0);
          xvfb = -1;
        }
      }
    }
    ::setenv("GTK_USE_PORTAL", "0", 1);
    // No bus or virtual file system helpers started behind the test's back.
    ::setenv("GIO_USE_VFS", "local", 1);
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  return ready;
}

}  // namespace tessmerel::gtk_test
