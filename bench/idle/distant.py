#!/usr/bin/env python3
"""Idle benchmark with a distant workbench open: how often the application wakes while it shows a
workbench served through a real ssh tunnel, against a bare WebKit window on the same page
through a plain `ssh -L` tunnel.

Both sides run against the throw-away sshd of the tests (tests/sshd/start-rig.sh, on loopback;
needs root). The far account runs the stand-in tool (tests/standin), whose service serves the
workbench. The application starts as a later launch whose last connection is the rig: it opens
the distant workbench itself (paired run, tunnel, the pages it shows meanwhile) and lands on it.
The floor is bench_floor_webview (bench/boot) on the same far service through `ssh -N -L`
started here. Each is left to settle, then watched as bench.py watches (context switches of
every thread, read from /proc once a second); the figures are given per process: the watched
program's own, the web process, the network process, and the ssh tunnel.

Usage: distant.py --build <build folder> [--seconds 60] [--settle 60] [--floor | --app]
Not a test: nothing passes or fails.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "boot"))
sys.path.insert(0, HERE)
import bench  # noqa: E402
import launch  # noqa: E402

SSHD = os.path.join(launch.source_dir(), "tests", "sshd")
TARGET = "tessmerel-rig"

# The timers of an open distant workbench: the supervisor's tick and its probe of the far
# service through the tunnel (on top of the local timers of bench.OWN_TIMERS).
DISTANT_TIMERS = [
    ("connection supervisor tick, every 2 s", 30.0),
    ("far service probe through the tunnel, every 30 s", 2.0),
]


class Rig:
    """The test sshd and a far home shared by the application's and the floor's far tool."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tm-bench-idle-far-")
        os.chmod(self.root, 0o755)
        self.state = os.path.join(self.root, "rig")
        subprocess.run([os.path.join(SSHD, "start-rig.sh"), self.state, os.path.join(launch.source_dir(), "tests", "standin")],
                       check=True, stdout=subprocess.DEVNULL)
        self.far_home = os.path.join(self.root, "far-home")
        os.makedirs(self.far_home)
        os.chmod(self.far_home, 0o777)
        self.ssh = os.path.join(self.state, "ssh-wrapper")

    def env(self, base):
        env = dict(base)
        env["TESSMEREL_DESKTOP_SSH"] = self.ssh
        env["TESSMEREL_RIG_HOME"] = self.far_home
        return env

    def far_port(self, env):
        """Starts (or attaches to) the far service; its port on the far side."""
        out = subprocess.run([self.ssh, "-o", "ControlMaster=no", "-o", "ControlPath=none", "--", TARGET,
                              "sh -lc 'tessmerel daemon start --json'"], env=self.env(env), capture_output=True,
                             text=True, timeout=60, stdin=subprocess.DEVNULL)
        return json.loads(out.stdout)["port"]

    def close(self):
        # Whatever still carries the far home belongs to the far side (its service).
        marker = f"TESSMEREL_RIG_HOME={self.far_home}".encode()
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if marker in f.read().split(b"\0"):
                        os.kill(int(pid), 9)
            except OSError:
                pass
        subprocess.run([os.path.join(SSHD, "stop-rig.sh"), self.state], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(self.root, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def landed_distant(run, local_origin):
    """The origin `main` finished loading that is not the local service's, or None."""
    for _, name, detail in run.marks():
        if name == "load main finished" and detail.startswith("http://127.0.0.1:") and detail != local_origin:
            return detail
    return None


def sample(args, pid, extra=()):
    """Samples pid's tree (and the extra pids, e.g. a tunnel started here) once a second."""
    def snap():
        s = bench.snapshot(pid)
        for p in extra:
            s[p] = (launch.comm(p), bench.switches(p))
        return s
    samples = [snap()]
    started = time.monotonic()
    for second in range(1, args.seconds + 1):
        time.sleep(max(0.0, started + second - time.monotonic()))
        samples.append(snap())
    return samples


def watch(args, rig, floor_only):
    app, tool, floor = launch.binaries(args.build)
    xvfb, display = launch.start_xvfb()
    service = launch.Service()
    home = launch.Home(display, tool)
    launch.write_answers(home.answers, service, tool)
    home.env = rig.env(home.env)
    run, tunnel, result = None, None, None
    try:
        if floor_only:
            far = rig.far_port(home.env)
            port = free_port()
            tunnel = subprocess.Popen([rig.ssh, "-N", "-o", "ExitOnForwardFailure=yes", "-o", "ControlMaster=no",
                                       "-o", "ControlPath=none", "-L", f"127.0.0.1:{port}:127.0.0.1:{far}", "--", TARGET],
                                      env=home.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            origin = f"http://127.0.0.1:{port}"
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            run = launch.Launch([floor, origin + "/", origin, os.path.join(home.root, "floor")], home, service,
                                "idle-distant-floor")
            ok = False
            deadline = time.monotonic() + 60
            while not ok and time.monotonic() < deadline and run.proc.poll() is None:
                ok = any(n == "load main finished" and d == origin for _, n, d in run.marks())
                time.sleep(0.1)
        else:
            cfg = os.path.join(home.root, "config", launch.IDENTIFIER, "settings.json")
            with open(cfg) as f:
                settings = json.load(f)
            settings.update({"connections": [{"id": "rig", "label": "Rig box", "target": TARGET}],
                             "lastConnection": "rig"})
            with open(cfg, "w") as f:
                json.dump(settings, f)
            run = launch.Launch(app, home, service, "idle-distant")
            deadline = time.monotonic() + 120
            ok = None
            while not ok and time.monotonic() < deadline and run.proc.poll() is None:
                ok = landed_distant(run, service.url.rstrip("/"))
                time.sleep(0.1)
        if not ok:
            sys.stderr.write(f"the distant workbench never loaded; log:\n{run.app_log()[-3000:]}\n")
            return None
        time.sleep(args.settle)
        pid = run.proc.pid
        samples = sample(args, pid, [tunnel.pid] if tunnel else [])
        if run.proc.poll() is None:
            result = {"pid": pid, "samples": samples, "requests": run.requests(), "calls": [],
                      "kind": "bare WebKit window through ssh -L" if floor_only else "application, distant workbench open"}
    finally:
        if run:
            run.stop(home)
        if tunnel:
            tunnel.kill()
            tunnel.wait()
        service.close()
        home.remove()
        launch.stop(xvfb)
    return result


ROLES = {"WebKitWebProces": "WebKitWebProcess", "WebKitNetworkPr": "WebKitNetworkProcess", "ssh": "ssh"}


def by_process(args, result):
    """{role: wake-ups per minute} over the watched tree: the own process, the web processes
    (all of them: the application also keeps one for its own pages), the network process, the
    ssh tunnel, and any other child."""
    samples, pid = result["samples"], result["pid"]
    per_minute = 60.0 / args.seconds
    out = {}
    for p in sorted(set().union(*samples)):
        name = next(s[p][0] for s in samples if p in s)
        role = "own process" if p == pid else ROLES.get(name, "other")
        tids = set().union(*(s.get(p, ("", {}))[1].keys() for s in samples))
        total = 0
        for tid in tids:
            counts = [s.get(p, ("", {}))[1].get(tid) for s in samples]
            present = [c[1] for c in counts if c is not None]
            # As bench.report: a thread there at the start counts from its first sample, one
            # born during the window from zero.
            base = counts[0][1] if counts[0] is not None else 0
            total += present[-1] - base if present else 0
        out[role] = out.get(role, 0.0) + total * per_minute
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--settle", type=float, default=60.0,
                    help="seconds after landing before counting: past the engine's first collection")
    ap.add_argument("--floor", action="store_true")
    ap.add_argument("--app", action="store_true")
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("the test sshd needs root (tests/sshd/start-rig.sh)")
    launch.binaries(args.build)
    print(f"load before: {launch.uptime()}")
    rig = Rig()
    figures = {}
    try:
        for which in ("floor", "app"):
            if (which == "floor" and args.app) or (which == "app" and args.floor):
                continue
            result = watch(args, rig, which == "floor")
            if result is None:
                return 1
            bench.report(args, result)
            figures[which] = by_process(args, result)
    finally:
        rig.close()
    print(f"\nload after:  {launch.uptime()}")
    roles = ["own process", "WebKitWebProcess", "WebKitNetworkProcess", "ssh", "other"]
    print("\nper process, wake-ups per minute:")
    print(f"  {'':<24}" + "".join(f"{k:>14}" for k in figures))
    for role in roles:
        print(f"  {role:<24}" + "".join(f"{figures[k].get(role, 0.0):14.1f}" for k in figures))
    if len(figures) == 2:
        timers = sum(r for _, r in bench.OWN_TIMERS) + sum(r for _, r in DISTANT_TIMERS)
        engine = ["own process", "WebKitWebProcess", "WebKitNetworkProcess"]
        floor = sum(figures["floor"].get(r, 0.0) for r in engine)
        app = sum(figures["app"].get(r, 0.0) for r in engine)
        print()
        bench.print_allowance(app, floor, timers, [
            "bare window's processes (own, web, network)", "application's processes",
            "timer expiries of the application", "allowed: 1.2 x bare + timers"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
