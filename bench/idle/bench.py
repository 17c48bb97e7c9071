#!/usr/bin/env python3
"""Idle benchmark: how often the landed application wakes up while nobody uses it.

The application is started as in the boot benchmark (bench/boot: a later launch against the
fast stand-in tool and a loopback HTTP server playing the local service), left to land and
settle, then watched for a minute. A thread's wake-ups are counted as its context switches
(voluntary + involuntary, /proc/<pid>/task/<tid>/status): a thread that sleeps in the kernel
and is woken switches in once per wake-up. The figures are given per minute for the
application's own process (per thread, with the seconds in which each thread woke), and
separately for the web engine's helper processes and any tool process still running.

Reading /proc of another process does not wake it; the benchmark itself stays outside the
process tree it watches. Nothing is counted for Xvfb.

With --floor the same is measured for bench_floor_webview (bench/boot), a bare GTK + WebKitGTK
window showing the same page: what the engine does on its own while idle.

Usage: bench.py --build <build folder> [--seconds 60] [--settle 10] [--floor]
Not a test: nothing passes or fails.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "boot"))
import launch  # noqa: E402


def switches(pid):
    """{tid: (name, voluntary + involuntary)} of one process; empty once it ended."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                text = f.read()
        except OSError:
            continue
        name, total = "?", 0
        for line in text.splitlines():
            if line.startswith("Name:"):
                name = line.split(None, 1)[1] if len(line.split(None, 1)) > 1 else "?"
            elif line.startswith("voluntary_ctxt_switches:") or line.startswith("nonvoluntary_ctxt_switches:"):
                total += int(line.split()[1])
        out[int(tid)] = (name, total)
    return out


def snapshot(root):
    """{pid: (process name, {tid: (name, count)})} over the process tree of root."""
    return {pid: (launch.comm(pid), switches(pid)) for pid in launch.tree(root)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--settle", type=float, default=10.0, help="seconds after landing before counting")
    ap.add_argument("--floor", action="store_true", help="watch the engine's floor instead of the application")
    args = ap.parse_args()
    app, tool, floor = launch.binaries(args.build)
    print(f"load before: {launch.uptime()}")
    xvfb, display = launch.start_xvfb()
    service = launch.Service()
    home = launch.Home(display, tool)
    launch.write_answers(home.answers, service, tool)
    run = None
    try:
        argv = [floor, service.url, service.url.rstrip("/"), os.path.join(home.root, "floor")] if args.floor else app
        run = launch.Launch(argv, home, service, "idle")
        if not run.wait_landed():
            sys.stderr.write(f"the workbench never loaded; app log:\n{run.app_log()[-3000:]}\n")
            return 1
        time.sleep(args.settle)
        pid = run.proc.pid
        samples = [snapshot(pid)]
        requests_before = len(run.requests())
        calls_before = len(run.tool_calls())
        started = time.monotonic()
        for second in range(1, args.seconds + 1):
            time.sleep(max(0.0, started + second - time.monotonic()))
            samples.append(snapshot(pid))
        alive = run.proc.poll() is None
        requests = run.requests()[requests_before:]
        calls = run.tool_calls()[calls_before:]
    finally:
        if run:
            run.stop(home)
        service.close()
        home.remove()
        launch.stop(xvfb)
    print(f"load after:  {launch.uptime()}")
    if not alive:
        print("the application ended while it was watched")
        return 1

    per_minute = 60.0 / args.seconds

    def seen(p, tid):
        """The thread's counts in the samples where it exists (a thread may start or end)."""
        out = []
        for sample in samples:
            entry = sample.get(p, ("", {}))[1].get(tid)
            out.append(entry[1] if entry else None)
        return out

    def delta(p, tid):
        counts = seen(p, tid)
        present = [c for c in counts if c is not None]
        name = next((s.get(p, ("", {}))[1][tid][0] for s in reversed(samples) if tid in s.get(p, ("", {}))[1]), "?")
        # A thread already there at the start counts from its first sample; one born during the
        # minute counts from zero.
        base = counts[0] if counts[0] is not None else 0
        return name, (present[-1] - base) if present else 0

    print(f"\nwake-ups (context switches) per minute, measured over {args.seconds} s after landing "
          f"and {args.settle:.0f} s of settling:")
    pids = sorted(set().union(*samples))
    summary = {}
    for p in pids:
        pname = next(s[p][0] for s in samples if p in s)
        tids = sorted(set().union(*(s.get(p, ("", {}))[1].keys() for s in samples)))
        rows = [(tid, *delta(p, tid)) for tid in tids]
        total = sum(r[2] for r in rows)
        role = "application" if p == pid else "child"
        if p == pid:
            ours = sum(r[2] for r in rows if r[1] == pname)
            summary[p] = (f"application process, all {len(rows)} threads", total)
            summary[-1] = (f"  of which the threads named {pname} (main thread, runtime workers)", ours)
        else:
            summary[p] = (f"{pname} (pid {p})", total)
        print(f"\n  {role} {pname} (pid {p}): {total * per_minute:.1f} per minute over {len(rows)} threads")
        for tid, name, count in sorted(rows, key=lambda r: -r[2]):
            if count == 0:
                continue
            counts = seen(p, tid)
            seconds = [str(i) for i in range(1, len(counts))
                       if counts[i] is not None and counts[i] > (counts[i - 1] or 0)]
            shown = ",".join(seconds) if len(seconds) <= 20 else ",".join(seconds[:20]) + ",…"
            print(f"    {name:<20} tid {tid:<8} {count * per_minute:7.1f} per minute   active in seconds: {shown}")
    print("\nsummary per minute:")
    for p, (kind, total) in sorted(summary.items(), key=lambda kv: kv[0] != pid):
        print(f"  {kind:<48} {total * per_minute:8.1f}")
    print(f"\nduring the minute: {len(calls)} tool call(s) {[c[3] for c in calls]}, "
          f"{len(requests)} request(s) to the service {[r[2] for r in requests]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
