/* A stand-in `tessmerel` tool for the boot benchmark that answers at once.
 *
 * The answer to a call is the file <TESSMEREL_BENCH_ANSWERS>/<verb>.json, where <verb> is the
 * words of the call before the first option, joined by "-" ("desktop hello --json" reads
 * desktop-hello.json). `desktop track` reads its standard input and counts the lines;
 * `desktop notifications` stays until its parent ends. Any other call is answered with the
 * UNKNOWN_COMMAND envelope and exit code 2.
 *
 * A line of an answer file that reads exactly `wait-for-gate` is not written: the call stops
 * there until the named pipe TESSMEREL_BENCH_GATE can be opened and read to its end (the
 * benchmark opens it for writing and closes it), then writes the rest. A `login` thus prints
 * its first lines, waits as the real tool waits for the browser, and reports when told.
 *
 * Each call appends "<start ns> <end ns> <pid> <verb>" (CLOCK_MONOTONIC, taken on entry to
 * main and just before exit) to TESSMEREL_BENCH_TOOL_LOG when it is set.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static long long started;
static char verb[256];

static void log_call(void) {
  const char* path = getenv("TESSMEREL_BENCH_TOOL_LOG");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[512];
  int n = snprintf(line, sizeof line, "%lld %lld %d %s\n", started, now_ns(), (int)getpid(), verb);
  if (n > 0) {
    if (write(fd, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1)) < 0) {
    }
  }
  close(fd);
}

static int finish(int code) {
  fflush(stdout);
  log_call();
  return code;
}

static void write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n <= 0) return;
    data += n;
    len -= (size_t)n;
  }
}

int main(int argc, char** argv) {
  started = now_ns();
  size_t used = 0;
  for (int i = 1; i < argc && argv[i][0] != '-'; ++i) {
    size_t len = strlen(argv[i]);
    if (used + len + 2 > sizeof verb) break;
    if (used) verb[used++] = '-';
    memcpy(verb + used, argv[i], len);
    used += len;
  }
  verb[used] = '\0';

  if (strcmp(verb, "desktop-track") == 0) {
    char buf[8192];
    long lines = 0;
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    printf("{\"accepted\":%ld,\"rejected\":0,\"disabled\":false}\n", lines);
    return finish(0);
  }
  if (strcmp(verb, "desktop-notifications") == 0) {
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return finish(0);
    pause();
    return finish(0);
  }

  const char* dir = getenv("TESSMEREL_BENCH_ANSWERS");
  char path[4096];
  int fd = -1;
  if (dir && *verb && snprintf(path, sizeof path, "%s/%s.json", dir, verb) < (int)sizeof path)
    fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    printf("{\"id\":\"unknown\",\"error\":{\"code\":\"UNKNOWN_COMMAND\",\"message\":\"Unknown command.\"}}\n");
    return finish(2);
  }
  static char buf[1 << 20];
  size_t len = 0;
  ssize_t n;
  while (len < sizeof buf && (n = read(fd, buf + len, sizeof buf - len)) > 0) len += (size_t)n;
  close(fd);
  static const char gate_line[] = "wait-for-gate\n";
  const size_t gate_len = sizeof gate_line - 1;
  size_t at = 0;
  while (at < len) {
    const char* eol = memchr(buf + at, '\n', len - at);
    const size_t end = eol ? (size_t)(eol - buf) + 1 : len;
    if (end - at == gate_len && memcmp(buf + at, gate_line, gate_len) == 0) {
      fflush(stdout);
      const char* gate = getenv("TESSMEREL_BENCH_GATE");
      int g = gate && *gate ? open(gate, O_RDONLY | O_CLOEXEC) : -1;
      if (g >= 0) {
        char sink[256];
        while (read(g, sink, sizeof sink) > 0) {
        }
        close(g);
      }
    } else {
      write_all(1, buf + at, end - at);
    }
    at = end;
  }
  return finish(0);
}
