#pragma once
// A child of this process held the way the kernel holds a process in an uninterruptible wait
// (a folder on a mount that stopped answering): once killed, it cannot be reaped until it is
// let go. Played with a tracer: a forked process attaches to the child and never waits for it,
// and a traced child that dies stays a zombie only its tracer may collect; its parent's waitpid
// finds nothing to reap (and a blocking one waits) until the tracer ends. The tracer ends by
// itself after `hold_for`, so code that waits for the child without a limit comes back, late.
//
// ptrace needs the kernel's leave: where Yama restricts it, the child must have allowed any
// tracer (allow_tracer_script does that for a Python child); where it is refused all the same,
// holding() is false and why() says so, for a test to skip with.
#include <errno.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace tessmerel::cli::testing {

// A Python program that allows any process to trace it, writes a line to `ready_file` and then
// sleeps for ten minutes.
inline std::string allow_tracer_script(const std::string& ready_file) {
  return "import ctypes, time\n"
         "ctypes.CDLL(None).prctl(0x59616d61, ctypes.c_ulong(0xffffffffffffffff), 0, 0, 0)\n"
         "open('" + ready_file + "', 'w').write('ready\\n')\n"
         "time.sleep(600)\n";
}

class ChildHolder {
 public:
  explicit ChildHolder(pid_t child, std::chrono::seconds hold_for = std::chrono::seconds(30)) {
    int report[2];
    if (::pipe(report) != 0) {
      why_ = std::string("no pipe: ") + std::strerror(errno);
      return;
    }
    tracer_ = ::fork();
    if (tracer_ < 0) {
      why_ = std::string("no fork: ") + std::strerror(errno);
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    if (tracer_ == 0) {
      // Only async-signal-safe calls from here: the test process has threads.
      ::close(report[0]);
      int error = ::ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0 ? 0 : errno;
      (void)!::write(report[1], &error, sizeof error);
      if (error != 0) ::_exit(1);
      ::alarm(static_cast<unsigned>(hold_for.count()));  // SIGALRM ends the tracer
      for (;;) ::pause();
    }
    ::close(report[1]);
    int error = -1;
    if (::read(report[0], &error, sizeof error) != static_cast<ssize_t>(sizeof error)) error = EIO;
    ::close(report[0]);
    if (error != 0) {
      why_ = std::string("the kernel refuses to trace the child (") + std::strerror(error) +
             "): a child held in the kernel cannot be played here";
      release();
    }
  }
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;
  ~ChildHolder() { release(); }

  bool holding() const { return tracer_ > 0 && why_.empty(); }
  const std::string& why() const { return why_; }

  // Ends the tracer: the child, if it has died, can be reaped from now on.
  void release() {
    if (tracer_ <= 0) return;
    ::kill(tracer_, SIGKILL);
    while (::waitpid(tracer_, nullptr, 0) < 0 && errno == EINTR) {
    }
    tracer_ = -1;
  }

 private:
  pid_t tracer_ = -1;
  std::string why_;
};

}  // namespace tessmerel::cli::testing
