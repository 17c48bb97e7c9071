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

By default the same is measured first for bench_floor_webview (bench/boot), a bare GTK +
WebKitGTK window showing the same page (what the engine does on its own while idle), then for
the application, and the two are compared: the application should stay within 1.2 times the
bare window plus its own timers (OWN_TIMERS). --floor or --app watches only one of them.

Usage: bench.py --build <build folder> [--seconds 60] [--settle 30] [--floor | --app]
                [--floor-script page-script | isolated-script]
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


# The application's own periodic timers while idle, as (name, expiries per minute). Each should
# cost one worker wake-up, plus whatever its work does (the watchdog's /health request).
OWN_TIMERS = [
    ("usage tracking tick, every 30 s", 2.0),
    ("local-service watchdog, every 30 s (one /health request)", 2.0),
    ("update schedule, every 60 s (a check only when one is due)", 1.0),
]


def watch(args, floor_only):
    """Lands the application (or the bare window), settles, and samples its process tree once a
    second for args.seconds. Returns a result dict, or None when it could not be measured."""
    app, tool, floor = launch.binaries(args.build)
    xvfb, display = launch.start_xvfb()
    service = launch.Service()
    home = launch.Home(display, tool)
    launch.write_answers(home.answers, service, tool)
    run = None
    try:
        argv = [floor, service.url, service.url.rstrip("/"), os.path.join(home.root, "floor")] if floor_only else app
        if floor_only and args.floor_script:
            argv.append(args.floor_script)
        run = launch.Launch(argv, home, service, "idle-floor" if floor_only else "idle")
        if not run.wait_landed():
            sys.stderr.write(f"the workbench never loaded; app log:\n{run.app_log()[-3000:]}\n")
            return None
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
    if not alive:
        print("the watched process ended while it was watched")
        return None
    return {"pid": pid, "samples": samples, "requests": requests, "calls": calls,
            "kind": "bare WebKit window (bench_floor_webview)" if floor_only else "application"}


def report(args, result):
    """Prints the per-thread figures of one watched run; returns its own process's total per minute."""
    samples, pid = result["samples"], result["pid"]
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

    print(f"\n== {result['kind']}: wake-ups (context switches) per minute, measured over {args.seconds} s "
          f"after landing and {args.settle:.0f} s of settling:")
    pids = sorted(set().union(*samples))
    summary = {}
    own_total = 0
    engine_total = 0  # the web engine's processes (web, network)
    born = []  # (process name, thread name, count) of threads that started during the window
    for p in pids:
        pname = next(s[p][0] for s in samples if p in s)
        tids = sorted(set().union(*(s.get(p, ("", {}))[1].keys() for s in samples)))
        rows = [(tid, *delta(p, tid)) for tid in tids]
        total = sum(r[2] for r in rows)
        role = "watched" if p == pid else "child"
        if p == pid:
            own_total = total
            ours = sum(r[2] for r in rows if r[1] == pname)
            summary[p] = (f"own process, all {len(rows)} threads", total)
            summary[-1] = (f"  of which the threads named {pname}", ours)
        else:
            summary[p] = (f"{pname} (pid {p})", total)
            if pname.startswith("WebKit"):
                engine_total += total
        print(f"\n  {role} {pname} (pid {p}): {total * per_minute:.1f} per minute over {len(rows)} threads")
        for tid, name, count in sorted(rows, key=lambda r: -r[2]):
            if count == 0:
                continue
            counts = seen(p, tid)
            secs = [str(i) for i in range(1, len(counts))
                    if counts[i] is not None and counts[i] > (counts[i - 1] or 0)]
            shown = ",".join(secs) if len(secs) <= 20 else ",".join(secs[:20]) + ",…"
            new = counts[0] is None
            if new:
                born.append((pname, name, count))
            print(f"    {name:<20} tid {tid:<8} {count * per_minute:7.1f} per minute   active in seconds: {shown}"
                  + ("   (started in the window)" if new else ""))
    print("\n  summary per minute:")
    for p, (kind, total) in sorted(summary.items(), key=lambda kv: kv[0] != pid):
        print(f"    {kind:<48} {total * per_minute:8.1f}")
    print(f"\n  during the window: {len(result['calls'])} tool call(s) {[c[3] for c in result['calls']]}, "
          f"{len(result['requests'])} request(s) to the service {[r[2] for r in result['requests']]}")
    print(f"    {'the engine processes together':<48} {engine_total * per_minute:8.1f}")
    # Threads that start during the window and end soon after are, in the runs so far, the
    # engine's allocator returning freed memory (it is started from whichever thread allocates
    # and takes that thread's name). Shown apart so that a run can be read; counted as the rest.
    if born:
        print(f"  threads started in the window: {len(born)}, "
              + ", ".join(f"{t} in {pn} {c * per_minute:.1f}" for pn, t, c in born))
    return own_total * per_minute, (own_total + engine_total) * per_minute


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--seconds", type=int, default=60, help="length of the watched window")
    ap.add_argument("--settle", type=float, default=30.0, help="seconds after landing before counting")
    ap.add_argument("--floor", action="store_true", help="watch only the bare WebKit window")
    ap.add_argument("--app", action="store_true", help="watch only the application")
    ap.add_argument("--floor-script", choices=["page-script", "isolated-script"],
                    help="the bare window also runs a small user script at document start, in the page's world "
                         "or in an isolated one")
    args = ap.parse_args()
    launch.binaries(args.build)  # fails early when something is not built
    print(f"load before: {launch.uptime()}")
    figures = {}
    if not args.app:
        result = watch(args, True)
        if result is None:
            return 1
        figures["floor"] = report(args, result)
    if not args.floor:
        result = watch(args, False)
        if result is None:
            return 1
        figures["app"] = report(args, result)
    print(f"\nload after:  {launch.uptime()}")
    if len(figures) == 2:
        own = sum(rate for _, rate in OWN_TIMERS)
        note = f"  ({'; '.join(n for n, _ in OWN_TIMERS)})"
        print("\ncomparison per minute (own process, all threads):")
        print_allowance(figures["app"][0], figures["floor"][0], own, [
            "bare WebKit window", "application", "application's own timer expiries",
            "allowed: 1.2 x bare window + own timers"], note)
        # The web processes wake for what the pages do (a heap collection of their script
        # environments among it): the program and the engine's processes together.
        print("\ncomparison per minute (own process and the engine's processes, all threads):")
        print_allowance(figures["app"][1], figures["floor"][1], own, [
            "bare WebKit window", "application", "application's own timer expiries",
            "allowed: 1.2 x bare window + own timers"], note)
    return 0


def print_allowance(app, floor, timers, labels, timers_note=""):
    """Prints the floor, the application and its timer expiries, and whether the application
    stays within 1.2 times the floor plus its timers. `labels`: the four lines' names."""
    allowed = 1.2 * floor + timers
    width = max(len(label) for label in labels)
    print(f"  {labels[0]:<{width}} {floor:8.1f}")
    print(f"  {labels[1]:<{width}} {app:8.1f}")
    print(f"  {labels[2]:<{width}} {timers:8.1f}{timers_note}")
    print(f"  {labels[3]:<{width}} {allowed:8.1f}  -> "
          f"{'within' if app <= allowed else 'OVER'} ({app / allowed:.2f} of it)")


if __name__ == "__main__":
    sys.exit(main())
