#!/usr/bin/env python3
"""Boot benchmark: from exec to the workbench page loaded in `main`.

The application is started as on a later launch (first run done, the tool given through
TESSMEREL_DESKTOP_CLI) against bench_fast_tool, a stand-in tool in C that answers from canned
files at once, and a loopback HTTP server in this script playing the local service. One
unmeasured warm-up launch fills the home's caches, then every measured launch uses the same
home, as a real later launch would.

Where the time goes, from three clocks that are one (CLOCK_MONOTONIC):
  - this script notes the time just before it starts the process (exec);
  - the application, with TESSMEREL_DESKTOP_TRACE set, marks "start" (its entry), "setup"
    (the setup hook), "main_created", every page load of `main` and "navigate main";
  - the tool notes its own entry and exit for every call (TESSMEREL_BENCH_TOOL_LOG).

  total  = exec -> `main` finished loading the workbench
  tool   = wall time of the tool calls the boot waits for (desktop hello, daemon start), from
           the tool's entry to its exit; spawning the child, its exec and loader, and noticing
           its exit stay in `own`
  web    = "navigate main" -> load finished of the workbench (the web engine, including the rest
           of its own start-up when the web process was not ready yet)
  own    = total - tool - web (the application's own share: loading, GTK, settings, window,
           boot logic, spawning, reading answers)

The engine's floor, bench_floor_webview, is launched between the application's runs (same home,
same display, same service): a bare GTK + WebKitGTK window with a data-keeping web context
that loads the workbench address at once. Its exec -> load finished is what any program
showing that page pays for libraries, GTK, the web view and the web process, so

  over the floor = (total - tool) - floor total

is what the whole start costs beyond the engine. The web process starts with the window, so
the boot runs while it starts up and this can come out below zero; the application's own work
on the way is therefore given as the boot (window created -> workbench asked, less the tool)
plus what the phases before the window take over the floor's (counted only when positive).

Memory once landed (--pss-after S): both stay up S + 2 seconds after landing, and the process
tree's PSS (the program and its web and network processes; /proc/<pid>/smaps_rollup) is
sampled every 0.25 s from S to S + 2 s after the workbench loaded; a round's figure is the
median of its samples. PSS splits a page among all the processes that map it, those of other
programs too (the engine's libraries, in every web process of the machine), so the tree's
memory with each page counted once, and in full, is printed beside it: on a machine where
nothing else runs the engine the two come close. From 3 s after landing the application has
the web process of its own small windows (the notice and settings windows made ahead); the
floor has `main` alone, on the same workbench page, so 6 gives the memory of the application
as it stays.

Usage: bench.py --build <build folder> [--runs 9] [--pss-after 6]
Not a test: nothing passes or fails.
"""
import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launch  # noqa: E402

AWAITED = ("desktop-hello", "daemon-start")


def first(marks, name, detail=None, after=0):
    for ns, n, d in marks:
        if n == name and ns >= after and (detail is None or d == detail):
            return ns
    return None


def analyse(run):
    """The figures of one launch, in milliseconds (None where a mark is missing)."""
    marks = run.marks()
    calls = run.tool_calls()
    origin = run.service.url.rstrip("/")
    t0 = run.t0
    ms = lambda a, b: None if a is None or b is None else (b - a) / 1e6  # noqa: E731
    start = first(marks, "start")
    setup = first(marks, "setup")
    created = first(marks, "main_created")
    shell_committed = first(marks, "load main committed", "tessmerel-app://shell")
    shell_finished = first(marks, "load main finished", "tessmerel-app://shell")
    navigate = first(marks, "navigate main", origin)
    landed = first(marks, "load main finished", origin)
    awaited = [c for c in calls if c[3] in AWAITED and (navigate is None or c[1] <= navigate)]
    others = [c for c in calls if c not in awaited]
    tool = sum(c[1] - c[0] for c in awaited) / 1e6
    hello = next((c for c in awaited if c[3] == "desktop-hello"), None)
    daemon = next((c for c in awaited if c[3] == "daemon-start"), None)
    request = next((r for r in run.requests() if navigate is not None and r[0] >= navigate), None)
    total = ms(t0, landed)
    web = ms(navigate, landed)
    own = None if total is None or web is None else total - tool - web
    boot = ms(created, navigate)
    return {
        "total": total, "own": own, "tool": tool, "web": web,
        "start_to_created": ms(start, created), "boot_less_tool": None if boot is None else boot - tool,
        "exec_to_start": ms(t0, start), "start_to_setup": ms(start, setup), "setup_to_window": ms(setup, created),
        "window_to_hello": ms(created, hello[0] if hello else None),
        "hello": ms(hello[0], hello[1]) if hello else None,
        "hello_to_daemon": ms(hello[1], daemon[0]) if hello and daemon else None,
        "daemon": ms(daemon[0], daemon[1]) if daemon else None,
        "daemon_to_navigate": ms(daemon[1] if daemon else None, navigate),
        "web_process_up": ms(created, shell_committed), "shell_page_loaded": ms(created, shell_finished),
        "shell_done_before_navigate": (shell_finished is not None and navigate is not None
                                       and shell_finished <= navigate),
        "navigate_to_request": ms(navigate, request[0] if request else None),
        "request_to_landed": ms(request[0] if request else None, landed),
        "concurrent_tool_calls": [f"{c[3]} {(c[1] - c[0]) / 1e6:.1f} ms" for c in others],
    }


ROWS = [
    ("total", "exec -> workbench loaded in main"),
    ("own", "  the application's own share (total - tool - web)"),
    ("tool", "  tool calls waited for (hello + daemon start, tool's own wall time)"),
    ("web", "  web engine: navigate main -> load finished"),
    ("exec_to_start", "exec -> entry of run() (loader, libraries, static init)"),
    ("start_to_setup", "run() -> setup hook (single instance, configuration, GTK, services)"),
    ("setup_to_window", "setup hook -> main created (settings, state, menu, web view)"),
    ("window_to_hello", "main created -> tool started for hello (boot task, spawn)"),
    ("hello", "desktop hello (tool)"),
    ("hello_to_daemon", "hello exited -> daemon start started (answer, judge, spawn)"),
    ("daemon", "daemon start (tool)"),
    ("daemon_to_navigate", "daemon start exited -> navigate main (answer, landing, hop)"),
    ("navigate_to_request", "navigate main -> workbench request reached the service"),
    ("request_to_landed", "request reached the service -> load finished"),
]


def analyse_floor(run):
    marks = run.marks()
    origin = run.service.url.rstrip("/")
    ms = lambda a, b: None if a is None or b is None else (b - a) / 1e6  # noqa: E731
    start, created = first(marks, "start"), first(marks, "main_created")
    landed = first(marks, "load main finished", origin)
    return {"total": ms(run.t0, landed), "exec_to_start": ms(run.t0, start), "start_to_created": ms(start, created),
            "boot_less_tool": 0.0, "web": ms(created, landed)}


# Phases the application and the floor share: (key, label).
COMPARED = [
    ("exec_to_start", "exec -> entry (loader, libraries, static init)"),
    ("start_to_created", "entry -> window with its web view created, first load asked"),
    ("boot_less_tool", "window created -> workbench asked, less the tool's time"),
    ("web", "workbench asked -> loaded (the web process's start-up as far as not done)"),
]


PSS_WINDOW = 2.0
PSS_EVERY = 0.25


def pss_after(run, after):
    """The median over [after, after + PSS_WINDOW] s from landing of the tree's PSS (KiB), the
    processes' own PSS at the last sample [(name, KiB)], and the tree's pages counted once
    (launch.tree_pages, KiB) right after it."""
    landed = run.landed_at() / 1e9
    samples, last = [], []
    at = landed + after
    while at <= landed + after + PSS_WINDOW:
        time.sleep(max(0.0, at - time.monotonic()))
        last = [(name, kib[1]) for name, kib in launch.memory_by_process(run.proc.pid)]
        samples.append(sum(kib for _, kib in last))
        at += PSS_EVERY
    return statistics.median(samples), last, launch.tree_pages(run.proc.pid)


def print_memory(after, results, floors):
    """The medians of the memory once landed, application against floor."""
    window = f"{after:g}-{after + PSS_WINDOW:g} s after landing"
    for key, label in (("pss", f"tree PSS {window}"),
                       ("pages", "the tree's pages counted once (what PSS is when no other program maps them)")):
        apps = [r[key] for r in results if r.get(key)]
        bare = [r[key] for r in floors if r.get(key)]
        if apps and bare:
            a, f = statistics.median(apps), statistics.median(bare)
            print(f"\n{label}, medians over {len(apps)} and {len(bare)} runs: application {a / 1024:.1f} MiB "
                  f"({min(apps) / 1024:.1f}-{max(apps) / 1024:.1f}), floor {f / 1024:.1f} MiB "
                  f"({min(bare) / 1024:.1f}-{max(bare) / 1024:.1f}); ratio {a / f:.2f}")
    for name, figures in (("application", results), ("floor", floors)):
        parts = [r["pss_parts"] for r in figures if r.get("pss_parts")]
        if not parts:
            continue
        # The processes in the order they started (the program, its network process, `main`'s web
        # process, then the web process of the small windows); only the rounds with the most
        # common number of processes are taken.
        width = statistics.mode(len(p) for p in parts)
        same = [p for p in parts if len(p) == width]
        medians = [(same[0][i][0], statistics.median(p[i][1] for p in same)) for i in range(width)]
        print(f"  {name}, PSS of each process (medians of {len(same)} runs): " +
              ", ".join(f"{n} {kib / 1024:.1f}" for n, kib in medians if kib >= 512) + " MiB")


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--settle", type=float, default=1.0, help="seconds the app runs on after landing")
    ap.add_argument("--json", help="write every run's figures to this file")
    ap.add_argument("--pss-after", type=float, help="seconds after landing from which the tree's PSS is sampled "
                    "(for 2 s), for the application and the floor")
    args = ap.parse_args()
    app, tool, floor = launch.binaries(args.build)
    print(f"load before: {launch.uptime()}")
    xvfb, display = launch.start_xvfb()
    service = launch.Service()
    home = None
    results, floors = [], []
    try:
        home = launch.Home(display, tool)
        launch.write_answers(home.answers, service, tool)
        floor_dir = os.path.join(home.root, "floor")
        floor_argv = [floor, service.url, service.url.rstrip("/"), floor_dir]
        # One warm-up of each, then the application and the floor in turns, so that a change
        # of the machine's load touches both alike.
        for i in range(args.runs + 1):
            for kind, argv in (("app", app), ("floor", floor_argv)):
                watch = launch.DrawnWatch(args.build, display)
                run = launch.Launch(argv, home, service, f"{kind}-{i}")
                ok = run.wait_landed()
                memory = None
                if ok and args.pss_after is not None:
                    memory = pss_after(run, args.pss_after)
                elif ok:
                    time.sleep(args.settle if kind == "app" else 0.2)
                seen = watch.finish()
                run.stop(home)
                if not ok:
                    sys.stderr.write(f"{kind} run {i}: the workbench never loaded; log:\n{run.app_log()[-3000:]}\n")
                    continue
                if i == 0:
                    continue  # warm-up
                figures = analyse(run) if kind == "app" else analyse_floor(run)
                figures["drawn"] = (seen["drawn"] - run.t0) / 1e6 if "drawn" in seen else None
                if memory:
                    figures["pss"], figures["pss_parts"], figures["pages"] = memory
                (results if kind == "app" else floors).append(figures)
    finally:
        service.close()
        if home:
            home.remove()
        launch.stop(xvfb)
    print(f"load after:  {launch.uptime()}")
    if not results:
        print("no run landed")
        return 1
    n = len(results)
    print(f"\nmedians over {n} runs (ms); every column is its own median, so the parts need not add up:")
    for key, label in ROWS:
        m = med(r[key] for r in results)
        spread = [r[key] for r in results if r[key] is not None]
        if m is None:
            print(f"  {label:<74} -")
        else:
            print(f"  {label:<74} {m:8.1f}   (min {min(spread):.1f}, max {max(spread):.1f})")
    before = sum(1 for r in results if r["shell_done_before_navigate"])
    print(f"\nown page finished before navigate main in {before}/{n} runs (when it did not, the workbench "
          "load replaced it and the web process's start-up falls in the web engine's part)")
    print("tool calls the boot does not wait for (per run):")
    for i, r in enumerate(results, 1):
        print(f"  run {i}: total {r['total']:.1f}, own {r['own']:.1f}, tool {r['tool']:.1f}, web {r['web']:.1f}; "
              f"concurrent: {', '.join(r['concurrent_tool_calls']) or 'none'}")
    own = med(r["own"] for r in results)
    print(f"\napplication's own share (total - tool - web): median {own:.1f} ms")
    if floors:
        print(f"\nagainst the engine's floor (medians over {len(results)} and {len(floors)} runs, ms):")
        print(f"  {'':<74} {'app':>8} {'floor':>8} {'app - floor':>12}")
        for key, label in COMPARED:
            a, f = med(r[key] for r in results), med(r[key] for r in floors)
            if a is not None and f is not None:
                print(f"  {label:<74} {a:8.1f} {f:8.1f} {a - f:12.1f}")
        a, f = med(r["drawn"] for r in results), med(r["drawn"] for r in floors)
        if a is not None and f is not None:
            print(f"  {'exec -> workbench drawn (its final image on screen)':<74} {a:8.1f} {f:8.1f} {a - f:12.1f}"
                  f"   ratio {a / f:.2f}")
        a = med(r["total"] - r["tool"] for r in results)
        f = med(r["total"] for r in floors)
        print(f"  {'exec -> workbench loaded, less the tool':<74} {a:8.1f} {f:8.1f} {a - f:12.1f}")
        print(f"\nthe whole start, less the tool, against the engine's floor: {a - f:+.1f} ms (the web process starts "
              "with the window, so the boot overlaps its start-up)")
        before = sum(max(0.0, med(r[k] for r in results) - med(r[k] for r in floors))
                     for k in ("exec_to_start", "start_to_created"))
        boot = med(r["boot_less_tool"] for r in results)
        print(f"application's own work on the way: {before + boot:.1f} ms (boot {boot:.1f} ms + before the window, "
              f"over the floor, {before:.1f} ms; target under 100 ms)")
    if args.pss_after is not None:
        print_memory(args.pss_after, results, floors)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"application": results, "floor": floors}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
