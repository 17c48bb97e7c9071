#!/bin/sh
# Stops the test sshd of a rig and, unless "down" is given, starts it again on the same port
# with the same keys. Killing only the listener leaves the established sessions (and their
# tunnels) up, so the session processes are ended too, by their ids (children of the listener).
#
#   restart-sshd.sh <state-dir> [down|up]
set -u
state="$1"
what="${2:-restart}"
# The recorded listener, while it is still this rig's sshd: a pid file left by a listener that
# ended may name a process that got the number since.
rig_sshd() {
  p="$(cat "$state/sshd.pid" 2>/dev/null)" || return 1
  tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF -- "-f $state/sshd_config" && echo "$p"
}
if [ "$what" != "up" ] && pid="$(rig_sshd)"; then
  # The listener and every process below it (the sessions and their privilege-separated halves).
  all="$pid"
  level="$pid"
  while [ -n "$level" ]; do
    next=""
    for p in $level; do next="$next $(ps -o pid= --ppid "$p" 2>/dev/null || true)"; done
    level="$(echo $next)"
    all="$all $level"
  done
  kill -9 $all 2>/dev/null || true
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
fi
[ "$what" != "up" ] && rm -f "$state/sshd.pid"
[ "$what" = "down" ] && exit 0
setsid /usr/sbin/sshd -D -e -f "$state/sshd_config" </dev/null >>"$state/sshd.log" 2>&1 &
echo $! > "$state/sshd.pid"
i=0
until "$state/ssh-wrapper" tessmerel-rig true </dev/null >/dev/null 2>&1; do
  i=$((i + 1))
  if [ $i -gt 100 ]; then echo "the test sshd did not come back" >&2; exit 1; fi
  sleep 0.1
done
