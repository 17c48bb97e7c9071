#!/bin/sh
# Stops the sshd started by start-rig.sh (by its process id) and removes rig.env.
#
#   stop-rig.sh <state-dir>
set -u
state="$1"
[ -f "$state/sshd.pid" ] || exit 0
pid="$(cat "$state/sshd.pid")"
# Only while the pid is still this rig's sshd: one that ended may have left its number to
# another process.
if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "-f $state/sshd_config"; then
  kill "$pid"
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  kill -9 "$pid" 2>/dev/null || true
fi
rm -f "$state/sshd.pid" "$state/rig.env"
exit 0
