/* The floor of one tool call: spawns the program with its arguments (standard input the null
 * device, standard output a pipe read to its end, standard error discarded), waits for it,
 * and prints the CLOCK_MONOTONIC nanoseconds from just before the spawn to the end of the
 * wait. Exits 1 when the call could not be made or did not exit with 0.
 *
 *   bench_spawn_wait /path/to/tool whoami --json
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bench_spawn_wait PROGRAM [ARG...]\n");
    return 2;
  }
  const long long start = now_ns();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[1], &actions, NULL, argv + 1, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) return 1;
  char buf[65536];
  while (read(out[0], buf, sizeof buf) > 0) {
  }
  close(out[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 1;
  const long long end = now_ns();
  printf("%lld\n", end - start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
