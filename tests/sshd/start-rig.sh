#!/bin/sh
# Starts a throw-away sshd on 127.0.0.1 for the remote-run tests.
#
#   start-rig.sh <state-dir> <tool-dir>
#
# <tool-dir> holds the `tessmerel` the remote account runs (put first on its PATH by its
# ~/.profile). The state folder gets: host and client keys, sshd_config, ssh_config,
# known_hosts, authorized_keys, sshd.pid, sshd.log, the wrapper `ssh-wrapper` (runs
# ssh -F <state>/ssh_config "$@") and rig.env (TESSMEREL_DESKTOP_SSH=..., RIG_TARGET=...).
# Needs root (it adds the unprivileged account tessmerel-test when missing).
set -eu
state="$1"
tool_dir="$2"
user=tessmerel-test
here="$(cd "$(dirname "$0")" && pwd)"

if [ -f "$state/sshd.pid" ]; then "$here/stop-rig.sh" "$state" || true; fi
rm -rf "$state"
mkdir -p "$state"
# The account reads authorized_keys and the scenario and log files of the tests.
chmod 755 "$state"

# Rigs of tests running side by side may race here: the account files are locked while one
# of them writes, so a failed step is tried again once.
if ! id "$user" >/dev/null 2>&1; then
  useradd --create-home --home-dir "/home/$user" --shell /bin/sh "$user" 2>/dev/null ||
    id "$user" >/dev/null 2>&1 ||
    { sleep 1; useradd --create-home --home-dir "/home/$user" --shell /bin/sh "$user"; }
fi
# "*": no password can match, and the account is not locked ("!" would lock it for sshd).
if [ "$(getent shadow "$user" | cut -d: -f2)" != "*" ]; then
  usermod -p '*' "$user" 2>/dev/null || { sleep 1; usermod -p '*' "$user"; }
fi
home="$(getent passwd "$user" | cut -d: -f6)"
mkdir -p "$home"
# TESSMEREL_RIG_NO_TOOL (sent by the client) plays an account without the tool;
# TESSMEREL_RIG_BANNER a login shell that greets on standard output. TESSMEREL_RIG_HOME,
# TESSMEREL_RIG_SCENARIO and TESSMEREL_RIG_LOG give the far side a tool home, scenario and call
# log of its own (the client also forwards its own TESSMEREL_HOME and stand-in variables, which
# would make the far tool share the near one's home and service).
# Written aside and moved in: rigs of tests running side by side share the account.
cat > "$home/.profile.$$" <<PROFILE
if [ -z "\$TESSMEREL_RIG_NO_TOOL" ]; then PATH="$tool_dir:\$PATH"; export PATH; fi
if [ -n "\$TESSMEREL_RIG_BANNER" ]; then echo "\$TESSMEREL_RIG_BANNER"; fi
if [ -n "\$TESSMEREL_RIG_HOME" ]; then TESSMEREL_HOME="\$TESSMEREL_RIG_HOME"; export TESSMEREL_HOME; fi
if [ -n "\$TESSMEREL_RIG_SCENARIO" ]; then TESSMEREL_STANDIN_SCENARIO="\$TESSMEREL_RIG_SCENARIO"; export TESSMEREL_STANDIN_SCENARIO; fi
if [ -n "\$TESSMEREL_RIG_LOG" ]; then TESSMEREL_STANDIN_LOG="\$TESSMEREL_RIG_LOG"; export TESSMEREL_STANDIN_LOG; fi
PROFILE
chown "$user" "$home" "$home/.profile.$$"
mv -f "$home/.profile.$$" "$home/.profile"

ssh-keygen -q -t ed25519 -N '' -C rig-host -f "$state/host_ed25519"
ssh-keygen -q -t ed25519 -N '' -C rig-client -f "$state/client_ed25519"
cp "$state/client_ed25519.pub" "$state/authorized_keys"
chmod 644 "$state/authorized_keys"
chmod 600 "$state/client_ed25519"
printf 'tessmerel-rig %s\n' "$(cut -d' ' -f1,2 "$state/host_ed25519.pub")" > "$state/known_hosts"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
cat > "$state/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $state/host_ed25519
PidFile $state/sshd.daemon.pid
UsePAM no
StrictModes no
AuthorizedKeysFile $state/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowUsers $user
AcceptEnv TESSMEREL_STANDIN_SCENARIO TESSMEREL_STANDIN_LOG TESSMEREL_HOME TESSMEREL_RIG_*
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowTcpForwarding yes
LogLevel ERROR
CONF

cat > "$state/ssh_config" <<CONF
Host tessmerel-rig
  HostName 127.0.0.1
  Port $port
  User $user
  HostKeyAlias tessmerel-rig
  IdentityFile $state/client_ed25519
  IdentitiesOnly yes
  UserKnownHostsFile $state/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  SendEnv TESSMEREL_STANDIN_SCENARIO TESSMEREL_STANDIN_LOG TESSMEREL_HOME TESSMEREL_RIG_*
  LogLevel ERROR
CONF

# TESSMEREL_RIG_TAKE_PORT=1 plays a port that another program takes between the application's
# release of its held port and ssh's own bind: the wrapper listens on the port of "-L"
# (for 30 s, with SO_REUSEADDR as servers bind, so the closed connections of a killed tunnel
# do not keep it off the port) before it runs ssh. The listener is Perl's, which starts at once
# where Python takes seconds on a loaded machine, and the ready check's time runs meanwhile;
# the wrapper still waits up to 30 s for it to hold the port. TESSMEREL_RIG_TAKE_PORT_WHILE=<file> does the same only while
# that file exists, so a test decides when, without starting the application again.
cat > "$state/ssh-wrapper" <<WRAP
#!/bin/sh
if [ -n "\$TESSMEREL_RIG_TAKE_PORT" ] || { [ -n "\$TESSMEREL_RIG_TAKE_PORT_WHILE" ] && [ -e "\$TESSMEREL_RIG_TAKE_PORT_WHILE" ]; }; then
  prev=""
  for a in "\$@"; do
    if [ "\$prev" = "-L" ]; then
      p="\$(echo "\$a" | cut -d: -f2)"
      perl -MSocket -e 'socket(my \$s, PF_INET, SOCK_STREAM, 0) or die; setsockopt(\$s, SOL_SOCKET, SO_REUSEADDR, 1);
bind(\$s, pack_sockaddr_in(\$ARGV[0], inet_aton("127.0.0.1"))) or die; listen(\$s, 1) or die; \$| = 1; print "taken\\n"; sleep 30' "\$p" </dev/null >"$state/taken.\$\$" 2>/dev/null &
      i=0; while [ ! -s "$state/taken.\$\$" ] && [ \$i -lt 600 ]; do sleep 0.05; i=\$((i+1)); done
      rm -f "$state/taken.\$\$"
    fi
    prev="\$a"
  done
fi
exec /usr/bin/ssh -F "$state/ssh_config" "\$@"
WRAP
chmod 755 "$state/ssh-wrapper"

mkdir -p /run/sshd
chmod 755 /run/sshd
# Detached: the test that starts the rig must not wait for sshd's streams.
setsid /usr/sbin/sshd -D -e -f "$state/sshd_config" </dev/null >"$state/sshd.log" 2>&1 &
echo $! > "$state/sshd.pid"

# Ready when a login answers.
i=0
until "$state/ssh-wrapper" tessmerel-rig true </dev/null >/dev/null 2>&1; do
  i=$((i + 1))
  if [ $i -gt 100 ] || ! kill -0 "$(cat "$state/sshd.pid")" 2>/dev/null; then
    echo "the test sshd did not come up:" >&2
    cat "$state/sshd.log" >&2
    "$here/stop-rig.sh" "$state" || true
    exit 1
  fi
  sleep 0.1
done

cat > "$state/rig.env" <<ENV
TESSMEREL_DESKTOP_SSH=$state/ssh-wrapper
RIG_TARGET=tessmerel-rig
RIG_USER=$user
ENV
echo "test sshd on 127.0.0.1:$port (pid $(cat "$state/sshd.pid")), state in $state"
