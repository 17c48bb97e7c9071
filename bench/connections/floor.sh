#!/bin/sh
# The floor of an open, in plain sh against the test sshd: the same paired run (hello, then
# "daemon start" once the marker line came), then `ssh -N -L` to the far service's port and
# `/health` every 250 ms until it answers. Prints the microseconds it took.
#
#   floor.sh <ssh program> <target> <local port> <remote shell line of the paired run>
set -eu
ssh="$1"
target="$2"
port="$3"
line="$4"
t0=$(date +%s%N)
out=$(printf 'go\n' | "$ssh" -o BatchMode=yes -o ControlMaster=no -o ControlPath=none -- "$target" "$line")
farport=$(printf '%s\n' "$out" | sed -n '/^--tessmerel-next--$/,$p' | grep -o '"port": *[0-9]*' | head -n 1 | grep -o '[0-9]*$')
"$ssh" -N -o BatchMode=yes -o ExitOnForwardFailure=yes -o ControlMaster=no -o ControlPath=none \
  -L "127.0.0.1:$port:127.0.0.1:$farport" -- "$target" </dev/null >/dev/null 2>&1 &
tunnel=$!
until curl -fs -o /dev/null "http://127.0.0.1:$port/health"; do sleep 0.25; done
t1=$(date +%s%N)
kill -9 "$tunnel"
wait "$tunnel" 2>/dev/null || true
echo $(((t1 - t0) / 1000))
