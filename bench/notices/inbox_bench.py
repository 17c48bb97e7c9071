#!/usr/bin/env python3
"""Inbox alerts benchmark: an inbox line written to the stand-in tool's stream until the
notification server receives its Notify, beside the same server receiving direct posts.
Not a test; see README.md.

Both figures end at the same moment: the bus hands the Notify call to the server, as a
dbus-monitor on the private session bus sees it (its CLOCK_REALTIME stamp). They start when the
stand-in prints the line to the application (inbox; TESSMEREL_STANDIN_NOTIFICATIONS_LOG) and at
the call's send (direct, bench_direct_post; back to back, then spaced as the lines are). A
third figure is the floor: the same stream read and posted by bench_pipe_post, which does
nothing else. The
time from the line's append to the stand-in's file to its print (the stand-in polls its file
every 50 ms) is shown apart.
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "boot"))
from launch import stop  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
STANDIN = os.path.join(SOURCE, "tests", "standin", "tessmerel")
GAP_MS = 150


def wait_for(pred, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    raise SystemExit(f"timed out waiting for {what}")


def start(argv, env, log):
    return subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)


class Monitor:
    """The Notify calls the bus routed, as (summary, realtime µs), read from dbus-monitor."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.pending = None
        self.seen = []

    def poll(self):
        with open(self.path, encoding="utf-8", errors="replace") as f:
            f.seek(self.offset)
            text = f.read()
        complete = text[:text.rfind("\n") + 1]
        self.offset += len(complete.encode("utf-8", errors="replace"))
        strings = 0
        for line in complete.splitlines():
            m = re.match(r"method call time=(\d+)\.(\d+) .*member=Notify", line)
            if m:
                self.pending = int(m.group(1)) * 1_000_000 + int(m.group(2).ljust(6, "0")[:6])
                strings = 0
                continue
            s = re.match(r'\s+string "(.*)"$', line)
            if self.pending is not None and s:
                strings += 1
                if strings == 3:  # app name, icon, then the summary
                    self.seen.append((s.group(1), self.pending))
                    self.pending = None
        return self.seen


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--runs", type=int, default=200)
    args = ap.parse_args()
    app_bin = os.path.join(args.build, "src", "app", "tessmerel-desktop")
    direct_bin = os.path.join(args.build, "bench", "notices", "bench_direct_post")
    pipe_bin = os.path.join(args.build, "bench", "notices", "bench_pipe_post")
    for b in (app_bin, direct_bin, pipe_bin):
        if not os.access(b, os.X_OK):
            raise SystemExit(f"missing {b}: build tessmerel-desktop, bench_direct_post and bench_pipe_post first")

    root = tempfile.mkdtemp(prefix="tm-bench-inbox-")
    procs = []
    logs = []
    try:
        def log(name):
            f = open(os.path.join(root, name), "w")
            logs.append(f)
            return f

        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        procs.append(xvfb)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):  # Xvfb writes its display number once it listens
            chunk = os.read(r, 32)
            if not chunk:
                raise SystemExit("Xvfb did not start")
            number += chunk
        display = ":" + number.decode().strip()
        os.close(r)
        for d in ("home", "config", "data", "cache", "run", "ctl", "tool-home", "resources/cli"):
            os.makedirs(os.path.join(root, d), mode=0o700, exist_ok=True)
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1",
                              f"--address=unix:path={root}/run/bus"], capture_output=True, text=True, check=True)
        address, bus_pid = bus.stdout.split("\n")[:2]
        env = {"PATH": os.environ["PATH"], "DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": address,
               "HOME": f"{root}/home", "XDG_CONFIG_HOME": f"{root}/config", "XDG_DATA_HOME": f"{root}/data",
               "XDG_CACHE_HOME": f"{root}/cache", "XDG_RUNTIME_DIR": f"{root}/run", "LANG": "C.UTF-8",
               "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
               "TESSMEREL_HOME": f"{root}/tool-home", "TESSMEREL_DESKTOP_RESOURCES": f"{root}/resources",
               "TESSMEREL_STANDIN_LOG": f"{root}/tool-calls.jsonl", "TESSMEREL_STANDIN_VERSION": "1.4.0",
               "TESSMEREL_STANDIN_NOTIFICATIONS_LOG": f"{root}/printed.jsonl"}
        with open(f"{root}/resources/cli/tessmerel", "w") as f:
            f.write(f"#!/bin/sh\nexec '{STANDIN}' \"$@\"\n")
        os.chmod(f"{root}/resources/cli/tessmerel", 0o700)
        with open(f"{root}/resources/cli/seed.json", "w") as f:
            json.dump({"version": "1.4.0"}, f)
        os.makedirs(f"{root}/config/io.tessmerel.workbench", exist_ok=True)
        with open(f"{root}/config/io.tessmerel.workbench/settings.json", "w") as f:
            json.dump({"firstRunDone": True}, f)
        with open(f"{root}/dunstrc", "w") as f:
            # A few on screen at a time: a growing stack makes dunst slow to answer, and the
            # application waits for one answer before it reads the next line.
            f.write("[global]\n    monitor = 0\n    markup = full\n    notification_limit = 3\n")

        procs.append(start(["openbox", "--sm-disable"], env, log("openbox.log")))
        procs.append(start(["dunst", "-conf", f"{root}/dunstrc"], env, log("dunst.log")))
        procs.append(start(["dbus-monitor", "--address", address,
                            "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
                           env, log("monitor.log")))
        time.sleep(1)
        app = start([app_bin], env, log("app.log"))
        procs.append(app)
        calls = f"{root}/tool-calls.jsonl"
        wait_for(lambda: os.path.exists(calls) and '"notifications"' in open(calls).read(), 120,
                 "the application's inbox listener")
        # Away from the application: `main` minimised, so every line is posted.
        wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "^Tessmerel$", "windowminimize"], env=env,
                                        capture_output=True).returncode == 0, 30, "main to minimise")
        time.sleep(2)

        monitor = Monitor(f"{root}/monitor.log")

        def printed(path, i):
            if not os.path.exists(path):
                return None
            with open(path) as f:
                lines = f.read().splitlines()
            return json.loads(lines[i])["printedAt"] if len(lines) > i else None

        def lines_to_server(home, printed_log, summary_of):
            """Appends the inbox lines one at a time to the stand-in's stream in `home`; gives
            (print → Notify, append → print) in µs for each."""
            stream = f"{home}/notifications.jsonl"
            to_server, polling = [], []
            for i in range(args.runs):
                title = f"Bench {i}"
                line = json.dumps({"type": "notification.created", "projectId": "p", "unread": 1,
                                   "notification": {"id": f"n{i}", "kind": "session.mentioned",
                                                    "label": {"ref": "T-1", "title": "A row"},
                                                    "actor": {"name": title}}})
                written = time.time_ns() // 1000
                with open(stream, "a") as f:
                    f.write(line + "\n")
                summary = summary_of(i, title)
                got = wait_for(lambda: [t for s, t in monitor.poll() if s == summary], 30, f"the Notify of line {i}")
                at = wait_for(lambda: printed(printed_log, i), 30, f"the print of line {i}")
                to_server.append(got[0] - at)
                polling.append(at - written)
                time.sleep(0.1)  # the server's answer, before the next line
            return to_server, polling

        inbox, polling = lines_to_server(f"{root}/tool-home", f"{root}/printed.jsonl",
                                         lambda i, title: f"{title} mentioned you")

        # The floor: the same stand-in stream, read and posted by bench_pipe_post, on a home of
        # its own (the application's listener goes on reading the other one, idle).
        floor_env = dict(env, TESSMEREL_HOME=f"{root}/floor-home",
                         TESSMEREL_STANDIN_NOTIFICATIONS_LOG=f"{root}/floor-printed.jsonl")
        os.makedirs(f"{root}/floor-home", mode=0o700)
        procs.append(start([pipe_bin, STANDIN, "desktop", "notifications", "--json"], floor_env, log("floor.log")))
        time.sleep(1)
        floor, _ = lines_to_server(f"{root}/floor-home", f"{root}/floor-printed.jsonl",
                                   lambda i, title: f"Pipe post {i}")

        def direct_posts(gap_ms):
            before = len(monitor.poll())
            out = subprocess.run([direct_bin, str(args.runs), str(gap_ms)], env=env, capture_output=True, text=True,
                                 check=True)
            sent = dict(l.split("\t") for l in out.stdout.splitlines())
            wait_for(lambda: len([s for s, _ in monitor.poll()[before:] if s.startswith("Direct post")]) >= args.runs,
                     30, "the direct posts")
            seen = dict(monitor.poll()[before:])
            return [seen[t] - int(us) for t, us in sent.items()]

        posts = direct_posts(0)
        spaced = direct_posts(GAP_MS)

        if os.environ.get("TM_BENCH_SERIES"):
            print("inbox", [round(x / 1000, 1) for x in inbox])
        mi, md = statistics.median(inbox) / 1000, statistics.median(posts) / 1000
        print(f"line appended → printed by the stand-in: median {statistics.median(polling) / 1000:.2f} ms")
        print(f"inbox line printed → Notify received: median {mi:.2f} ms over {len(inbox)} lines"
              f" (min {min(inbox) / 1000:.2f}, max {max(inbox) / 1000:.2f})")
        print(f"direct post → Notify received: median {md:.2f} ms over {len(posts)} posts"
              f" (min {min(posts) / 1000:.2f}, max {max(posts) / 1000:.2f})")
        ms_ = statistics.median(spaced) / 1000
        print(f"direct post {GAP_MS} ms after the last one → Notify received: median {ms_:.2f} ms over {len(spaced)} posts"
              f" (min {min(spaced) / 1000:.2f}, max {max(spaced) / 1000:.2f})")
        mf = statistics.median(floor) / 1000
        print(f"floor: line printed → Notify received, read and posted by bench_pipe_post: median {mf:.2f} ms"
              f" over {len(floor)} lines (min {min(floor) / 1000:.2f}, max {max(floor) / 1000:.2f})")
        print(f"ratio of the medians: {mi / md:.1f} against back-to-back posts, {mi / ms_:.1f} against spaced posts")
        print(f"the floor's ratio: {mf / md:.1f} against back-to-back posts, {mf / ms_:.1f} against spaced posts;"
              f" the application ÷ the floor: {mi / mf:.2f}")
    finally:
        for p in reversed(procs):
            stop(p)
        # The local service the application started outlives it, as it does for a user.
        try:
            with open(f"{root}/tool-home/daemon.json") as f:
                os.kill(int(json.load(f)["pid"]), signal.SIGTERM)
        except (OSError, ValueError, KeyError, TypeError):
            pass
        try:
            os.kill(int(bus_pid), signal.SIGTERM)
        except (NameError, ValueError, ProcessLookupError):
            pass
        for f in logs:
            f.close()
        if os.environ.get("TM_BENCH_KEEP"):
            print("kept", root, file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
