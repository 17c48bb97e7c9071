#!/usr/bin/env python3
"""Start-up benchmark of the application against the engine's floor.

Launches the application under a private Xvfb on a first run (a fresh home each time: the
welcome page) and reports the median time from exec to the welcome page drawn (its window's
final image on screen, read from the X server by bench_drawn_watch), from exec to the first
answered `page_state` call of its page, and the peak memory (RSS and PSS summed over the whole
process tree, WebKit's helper processes included); then the same for a minimal GTK + WebKitGTK
window showing the same page and the same welcome state (its page finds a bridge that answers
the state at once: bench_minimal_webview with the state file), and the ratios. The two are
launched in turns, so that a change of the machine's load touches both alike; one unmeasured
round comes first (it also reads the welcome state for the floor).

Beside the times, the CPU time each kind of process had used when the window first showed its
final image (the program's own process, the web process, the network process; read from
/proc every 20 ms with the memory): on a loaded machine the times move by hundreds of
milliseconds from round to round, while the CPU spent on the way to the first screen moves far
less, and on three cores any CPU the program spends beside the web process's start lengthens it.

Usage: bench.py --build <build folder> [--runs 9] [--pages <pages dist folder>]

"Ready" for the application is, by default, its page loaded as its trace file
(TESSMEREL_DESKTOP_TRACE) notes it, the same event as the floor's; nothing reaches into the
process on its way up. `--ready page_state` instead asks the page through the test-only control
channel (TESSMEREL_DESKTOP_TEST_CONTROL) every 20 ms from the start to call page_state and notes
when the first call is answered: those evaluations run in the web process and in the program
while they start, which the floor is spared. The first, unmeasured round reads the welcome state
through the control channel once the page has loaded. Not a test: nothing here passes or fails.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# Process handling shared with the boot benchmark.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "boot"))
from launch import DrawnWatch, control, end_strays, memory, start_xvfb, stop, tree, uptime  # noqa: E402

POLL = 0.02
LIMIT = 60.0


def sandbox_env(root, display):
    env = {k: v for k, v in os.environ.items() if k in ("PATH", "LANG")}
    for d in ("home", "config", "data", "cache", "run", "ctl"):
        os.makedirs(os.path.join(root, d), mode=0o700, exist_ok=True)
    env.update({
        "DISPLAY": display, "HOME": f"{root}/home", "XDG_CONFIG_HOME": f"{root}/config",
        "XDG_DATA_HOME": f"{root}/data", "XDG_CACHE_HOME": f"{root}/cache", "XDG_RUNTIME_DIR": f"{root}/run",
        "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11",
    })
    return env


TICK_MS = 1000 / os.sysconf("SC_CLK_TCK")


def cpu(pid):
    """{kind: CPU ms} of the process tree: "own" (the program's process), "web", "network",
    "other" (helpers such as the accessibility bus)."""
    out = {}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        # The kernel keeps 15 characters of a name: "WebKitWebProces", "WebKitNetworkPr".
        kind = ("own" if p == pid else "web" if "WebProces" in name
                else "network" if "NetworkPr" in name else "other")
        out[kind] = out.get(kind, 0) + (int(fields[11]) + int(fields[12])) * TICK_MS
    return out


def sample(t0, proc, root, ready, settle, watch):
    """Samples the memory and CPU of `proc`'s tree every POLL until `ready()` answers, then for
    `settle` seconds more; stops it and removes `root`. (seconds from `t0` to ready or None, peak
    RSS, peak PSS, seconds from `t0` to drawn or None, {kind: CPU ms} when drawn or None)."""
    peak_rss = peak_pss = 0
    ready_at = None
    cpu_seen = []
    while time.monotonic() - t0 < LIMIT:
        cpu_seen.append((time.monotonic(), cpu(proc.pid)))
        rss, pss = memory(proc.pid)
        peak_rss, peak_pss = max(peak_rss, rss), max(peak_pss, pss)
        if ready_at is None:
            if ready():
                ready_at = time.monotonic() - t0
                settle_until = time.monotonic() + settle
        elif time.monotonic() >= settle_until:
            break
        time.sleep(POLL)
    seen = watch.finish()
    stop(proc)
    end_strays(root)
    shutil.rmtree(root, ignore_errors=True)
    drawn = seen["drawn"] / 1e9 - t0 if "drawn" in seen else None
    # The last sample taken before the final image came (the damage that led to it).
    before = [c for at, c in cpu_seen if drawn is not None and at - t0 <= drawn]
    return ready_at, peak_rss, peak_pss, drawn, (before[-1] if before else None)


def page_loaded(trace_path):
    """True once the trace file notes that `main` finished loading a page."""
    try:
        with open(trace_path) as f:
            return any(" load main finished " in line for line in f)
    except OSError:
        return False


def run_app(binary, build, display, settle, ready_by, state_out=None):
    root = tempfile.mkdtemp(prefix="tm-bench-")
    env = sandbox_env(root, display)
    sock = f"{root}/ctl/sock"
    env["TESSMEREL_DESKTOP_TEST_CONTROL"] = sock
    trace_path = f"{root}/trace.log"
    env["TESSMEREL_DESKTOP_TRACE"] = trace_path
    watch = DrawnWatch(build, display)
    t0 = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    probe = {"op": "eval", "window": "main",
             "script": "if (!window.__TESSMEREL__) return false;"
                       " await window.__TESSMEREL__.invoke('page_state'); return true;"}

    def answered():
        if ready_by == "load":
            # Read from the trace file: nothing reaches into the process on its way up.
            if not page_loaded(trace_path):
                return False
            if not state_out:
                return True
        r = control(sock, probe, retry_for=0 if ready_by == "page_state" else 20.0)
        ok = bool(r and r.get("ok") and r.get("value") is True)
        if ok and state_out:
            state = control(sock, {"op": "eval", "window": "main",
                                   "script": "return await window.__TESSMEREL__.invoke('page_state')"})
            with open(state_out, "w") as f:
                json.dump(state["value"], f)
        return ok

    return sample(t0, proc, root, answered, settle, watch)


def run_minimal(binary, build, pages, state_file, display, settle):
    root = tempfile.mkdtemp(prefix="tm-bench-min-")
    env = sandbox_env(root, display)
    watch = DrawnWatch(build, display)
    t0 = time.monotonic()
    proc = subprocess.Popen([binary, pages, state_file], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    os.set_blocking(proc.stdout.fileno(), False)
    seen = bytearray()

    def loaded():
        try:
            seen.extend(proc.stdout.read() or b"")
        except (BlockingIOError, TypeError):
            pass
        return b"READY" in seen

    return sample(t0, proc, root, loaded, settle, watch)


def summary(name, results):
    times = [r[0] for r in results if r[0] is not None]
    drawn = [r[3] for r in results if r[3] is not None]
    if not times or not drawn:
        print(f"{name}: never ready or never drawn")
        return None
    t, d = statistics.median(times), statistics.median(drawn)
    rss = statistics.median(r[1] for r in results)
    pss = statistics.median(r[2] for r in results)
    print(f"{name}: median over {len(drawn)}/{len(results)} runs: exec -> drawn {d * 1000:.0f} ms "
          f"(min {min(drawn) * 1000:.0f}, max {max(drawn) * 1000:.0f}), exec -> ready {t * 1000:.0f} ms; "
          f"peak RSS {rss / 1024:.1f} MiB, peak PSS {pss / 1024:.1f} MiB (process tree)")
    used = [r[4] for r in results if r[4]]
    cpu_at = {k: statistics.median(u.get(k, 0) for u in used) for k in ("own", "web", "network", "other")} if used else {}
    if used:
        total = statistics.median(sum(u.values()) for u in used)
        print("  CPU used when drawn, median: " + ", ".join(f"{k} {v:.0f} ms" for k, v in cpu_at.items()) +
              f", whole tree {total:.0f} ms")
    return d, t, rss, pss, cpu_at


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    source = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--settle", type=float, default=2.0, help="seconds of memory sampling after ready")
    ap.add_argument("--pages", default=os.path.join(source, "pages", "dist"))
    ap.add_argument("--ready", choices=("load", "page_state"), default="load",
                    help="when the application counts as ready: its page loaded, read from its trace file "
                         "(the default, as the floor's), or its page's first answered page_state call, "
                         "asked through the control channel every 20 ms from the start")
    args = ap.parse_args()
    app = os.path.join(args.build, "src", "app", "tessmerel-desktop")
    minimal = os.path.join(args.build, "bench", "startup", "bench_minimal_webview")
    for b in (app, minimal):
        if not os.access(b, os.X_OK):
            raise SystemExit(f"missing {b}: build tessmerel-desktop and bench_minimal_webview first")
    if not os.path.isfile(os.path.join(args.pages, "index.html")):
        raise SystemExit(f"no index.html in {args.pages}: build the pages or pass --pages")
    print(f"load before: {uptime()}")
    xvfb, display = start_xvfb()
    state_file = tempfile.mktemp(prefix="tm-bench-state-", suffix=".json")
    app_runs, min_runs = [], []
    try:
        # The unmeasured round reads the welcome state for the floor.
        run_app(app, args.build, display, args.settle, args.ready, state_out=state_file)
        run_minimal(minimal, args.build, args.pages, state_file, display, args.settle)
        for _ in range(args.runs):
            app_runs.append(run_app(app, args.build, display, args.settle, args.ready))
            min_runs.append(run_minimal(minimal, args.build, args.pages, state_file, display, args.settle))
    finally:
        xvfb.kill()
        xvfb.wait()
        if os.path.exists(state_file):
            os.remove(state_file)
    print(f"load after:  {uptime()}")
    ready = "page loaded" if args.ready == "load" else "first answered page_state"
    a = summary(f"application (welcome page; ready: {ready})", app_runs)
    m = summary("minimal WebKitGTK window (same page and state; ready: page loaded)", min_runs)
    if a and m:
        print(f"ratio application / floor: exec -> drawn {a[0] / m[0]:.2f}, RSS {a[2] / m[2]:.2f}, "
              f"PSS {a[3] / m[3]:.2f}")
        if a[4] and m[4]:
            print("CPU used when drawn, application - floor: " +
                  ", ".join(f"{k} {a[4][k] - m[4][k]:+.0f} ms" for k in a[4]))


if __name__ == "__main__":
    sys.exit(main())
