#!/usr/bin/env python3
"""Opening the small windows, as the user sees it: from `show_notice` to the notice window on
screen with its page drawn, and from Settings… to the settings window drawn, beside the floor:
the same page loaded into a window of ours that is on screen already. Not a test.

The real application runs under a private Xvfb, landed on the workbench as in the boot
benchmark (bench/boot/launch.py: later launch, the fast stand-in tool, a loopback service),
and is driven through its test-only control channel. Each round:

- open: the window is closed; `bench_drawn_watch` waits for the next window mapped; the request
  (show_notice with the round's title, or the menu's Settings… item) is sent; the end is the
  time the window first showed the image it shows once the page settled (its page drawn);
- floor: the same window, open and on screen, is blanked (its page empties itself) and, once
  that is drawn, the watch follows that window and the page's address is loaded in it again (the same page,
  the same state, no window to make).

Each round waits until the page shows what it should (the round's title, the settings heading)
and then 0.4 s more before the watch is read. Median of the rounds (20 by default), both in the
same run and in turns.

For the notice it also prints where the time of an opening goes, from the application's trace
marks (medians, each from the request): the notice reaching the main thread, the window made
ahead taken, the page's measured height arriving, the page drawn with the new state, the window
mapped unseen, the engine's first frame of the whole view in the application, the window let on
screen, and drawn as the watch saw it.

Usage: open_bench.py --build <build folder> [--rounds 20]
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "boot"))
import launch  # noqa: E402

SETTLE = 0.4
LIMIT = 30.0


def ask(sock, request):
    r = launch.control(sock, request)
    if not r or not r.get("ok"):
        raise SystemExit(f"{request} failed: {r}")
    return r.get("value")


def windows(sock):
    return {w["label"] if isinstance(w, dict) else w for w in ask(sock, {"op": "windows"})}


def wait_for(check, what):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.02)
    raise SystemExit(f"timed out waiting for {what}")


def page_shows(sock, label, script, expected):
    r = launch.control(sock, {"op": "eval", "window": label, "script": script}, retry_for=0)
    return bool(r and r.get("ok") and r.get("value") == expected)


NOTICE_TITLE = "const t = document.querySelector('.ds-notice__title'); return t ? t.textContent : ''"
SETTINGS_TITLE = "const t = document.querySelector('h1'); return t ? t.textContent : ''"
BLANK = "document.body.replaceChildren(); return true"


class Kind:
    def __init__(self, label, width, open_request, script, expected):
        self.label, self.width, self.open_request = label, width, open_request
        self.script, self.expected = script, expected


def notice(i):
    title = f"Round {i}"
    return Kind("notice", 400, {"op": "show_notice", "title": title, "body": "Your folder is set up."},
                NOTICE_TITLE, title)


def settings(i):
    return Kind("settings", 480, {"op": "menu_activate", "window": "main", "id": "settings"}, SETTINGS_TITLE,
                "Settings")


def close(sock, label):
    if label in windows(sock):
        ask(sock, {"op": "close", "window": label})
        wait_for(lambda: label not in windows(sock), f"the {label} window to close")
    time.sleep(0.2)


NOTICE_STEPS = [("notice_show", ""), ("spare_taken", "notice"), ("notice_fit", None), ("page_redrawn", "notice"),
                ("window_mapped_unseen", "notice"), ("frame_in_view", "notice"), ("window_shown", "notice")]


def notice_steps(run, t0, drawn):
    """{step: ms after t0} of the first marks of an opening of the notice, and the drawn time."""
    steps = {}
    for ns, name, detail in run.marks():
        if ns < t0:
            continue
        for step, label in NOTICE_STEPS:
            if name == step and (label is None or detail == label) and step not in steps:
                steps[step] = (ns - t0) / 1e6
    steps["drawn"] = (drawn - t0) / 1e6
    return steps


def open_round(build, display, sock, kind, run=None, steps=None):
    """ms from the request to the new window drawn; the notice's steps are added to `steps`."""
    close(sock, kind.label)
    watch = launch.DrawnWatch(build, display, width=kind.width)
    t0 = time.monotonic_ns()
    ask(sock, kind.open_request)
    wait_for(lambda: page_shows(sock, kind.label, kind.script, kind.expected), f"the {kind.label} page")
    time.sleep(SETTLE)
    seen = watch.finish()
    if "drawn" not in seen:
        raise SystemExit(f"the {kind.label} window was never seen drawn")
    if run is not None and steps is not None and kind.label == "notice":
        for step, ms in notice_steps(run, t0, seen["drawn"]).items():
            steps.setdefault(step, []).append(ms)
    return (seen["drawn"] - t0) / 1e6


def floor_round(build, display, sock, kind):
    """ms from loading the page's address into the open window to it drawn."""
    if kind.label not in windows(sock):
        ask(sock, kind.open_request)
    wait_for(lambda: page_shows(sock, kind.label, kind.script, kind.expected), f"the {kind.label} page")
    url = ask(sock, {"op": "url", "window": kind.label})
    # The window's navigation rules allow only our pages: the page blanks itself instead.
    ask(sock, {"op": "eval", "window": kind.label, "script": BLANK})
    time.sleep(SETTLE)
    xid = ask(sock, {"op": "xid", "window": kind.label})
    watch = launch.DrawnWatch(build, display, width=kind.width, window=xid)
    t0 = time.monotonic_ns()
    ask(sock, {"op": "navigate", "window": kind.label, "url": url})
    wait_for(lambda: page_shows(sock, kind.label, kind.script, kind.expected), f"the {kind.label} page again")
    time.sleep(SETTLE)
    seen = watch.finish()
    return (seen["drawn"] - t0) / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int, default=20)
    args = ap.parse_args()
    app, tool, _ = launch.binaries(args.build)
    print(f"load before: {launch.uptime()}")
    xvfb, display = launch.start_xvfb()
    service = launch.Service()
    home = run = None
    figures = {"notice": ([], []), "settings": ([], [])}
    steps = {}
    try:
        home = launch.Home(display, tool)
        launch.write_answers(home.answers, service, tool)
        sock = os.path.join(home.root, "ctl", "sock")
        os.makedirs(os.path.dirname(sock), mode=0o700, exist_ok=True)
        home.env["TESSMEREL_DESKTOP_TEST_CONTROL"] = sock
        run = launch.Launch(app, home, service, "open")
        if not run.wait_landed():
            raise SystemExit(f"the workbench never loaded; log:\n{run.app_log()[-3000:]}")
        time.sleep(5)  # past the start of the web process of our own pages
        for i in range(args.rounds + 1):
            for make in (notice, settings):
                kind = make(i)
                opened = open_round(args.build, display, sock, kind, run, steps if i > 0 else None)
                floor = floor_round(args.build, display, sock, kind)
                if i > 0:  # the first round warms up
                    figures[kind.label][0].append(opened)
                    figures[kind.label][1].append(floor)
    finally:
        if run:
            run.stop(home)
        service.close()
        if home:
            home.remove()
        xvfb.kill()
        xvfb.wait()
    print(f"load after:  {launch.uptime()}")
    for label, (opened, floor) in figures.items():
        if not opened or not floor:
            continue
        o, f = statistics.median(opened), statistics.median(floor)
        print(f"{label:<9} open -> drawn {o:7.1f} ms (min {min(opened):.0f}, max {max(opened):.0f});  "
              f"page loaded into the open window {f:7.1f} ms (min {min(floor):.0f}, max {max(floor):.0f});  "
              f"ratio {o / f:.2f}  ({len(opened)} rounds)")
    if steps:
        print("notice, from the request (medians; rounds that had the mark):")
        for step in [s for s, _ in NOTICE_STEPS] + ["drawn"]:
            if steps.get(step):
                print(f"  {step:<22} {statistics.median(steps[step]):7.1f} ms  ({len(steps[step])} rounds)")


if __name__ == "__main__":
    main()
