// tessmerel-log <folder> <file name> <largest size in bytes>: the writer of the application's
// log file (writer.h), started by the application with its socket on descriptor 3.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/log_writer/writer.h"

int main(int argc, char** argv) {
  using namespace tessmerel::log;
  // No signal but SIGKILL ends it: a Ctrl+C in a terminal reaches the application's whole
  // process group, and the application's last lines are still to be written then.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  // Its name, also when it was started through a descriptor of its program.
  prctl(PR_SET_NAME, "tessmerel-log");
  ::close_range(writer::kSocket + 1, ~0U, 0);
  if (argc != 4) {
    std::fprintf(stderr, "usage: tessmerel-log <folder> <file name> <largest size in bytes>\n");
    return 2;
  }
  char* end = nullptr;
  const unsigned long long max_bytes = std::strtoull(argv[3], &end, 10);
  if (end == argv[3] || *end != '\0' || max_bytes == 0) {
    std::fprintf(stderr, "tessmerel-log: not a size in bytes: %s\n", argv[3]);
    return 2;
  }
  writer::LogFile file(argv[1], argv[2], static_cast<std::size_t>(max_bytes));
  return writer::run(writer::kSocket, file);
}
