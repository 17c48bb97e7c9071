#!/usr/bin/env python3
"""Account benchmarks of the running application (see README.md). Not a test.

1. Account refresh: from the start of `refresh_account` (trace mark "account_refresh") to the
   new menu items placed in the GTK menu ("account_menu_placed"), against the bare
   spawn-and-wait of the same `whoami --json` (bench_spawn_wait) taken right after each one.
   Its main-thread part ("account_menu_placing" -> "account_menu_placed") for N sign-ins is
   held against adding N items to a bare GtkMenu (bench_bare_menu), on the same display.
2. Sign-in finish: from the signed-in line of the tool's login ("signed_in_line") to `main`
   loaded at /o/<org>, against two floors taken in the same run: one bare whoami plus
   navigating `main` there directly; and the road the finish has to take, one bare whoami,
   one bare health GET of the service and `main` sent to /?workbench=local and then, as soon
   as that finished, to /o/<org>. The finish is also split at its trace marks.

The application is started once (a later launch, the fast tool of the boot benchmark answering
from canned files) with its test control channel, which triggers the refreshes (`main`
getting the focus back from the settings window, through xdotool) and the sign-ins (the menu item), so the build must have test switches
(scripts/build.sh).
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "boot"))
import launch  # noqa: E402
from launch import control  # noqa: E402

ORG = "org_acme"
GATE = "wait-for-gate"  # the fast tool's pause (fast_tool.c): it goes on once the pipe is opened and closed
SHELL_ORIGIN = "tessmerel-app://shell"


def ms(ns):
    return ns / 1e6


def write_account_answers(folder, sign_ins, service):
    records = [{"account": {"name": "Ada Lovelace", "email": "ada@example.com"},
                "organization": {"id": ORG, "name": "Acme"}}]
    for i in range(1, sign_ins):
        records.append({"account": {"email": f"user{i}@example.com"},
                        "organization": {"id": f"org_{i}", "name": f"Organisation {i}"}})
    whoami = {"signedIn": True, "account": records[0]["account"], "organization": records[0]["organization"],
              "signIns": records, "appUrl": "https://app.tessmerel.test"}
    # The login waits at the gate (as the real tool waits for the browser) until the benchmark
    # lets it report: the signing-in page has loaded by then, as it has when a person signs in.
    login = [{"type": "authorize-url", "url": service.url + "device?code=BENCH"}, {"type": "waiting"}, GATE,
             {"type": "signed-in", "account": records[0]["account"], "organization": records[0]["organization"],
              "device": {"name": "bench"}}]
    with open(os.path.join(folder, "whoami.json"), "w") as f:
        f.write(json.dumps(whoami, separators=(",", ":")) + "\n")
    with open(os.path.join(folder, "login.json"), "w") as f:
        f.write("".join((line if line == GATE else json.dumps(line, separators=(",", ":"))) + "\n" for line in login))


def wait_mark(run, name, after, limit=30.0, detail=None):
    """The time of the first mark `name` (with `detail`, when given) later than `after`."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        for ns, n, d in run.marks():
            if n == name and ns > after and (detail is None or d == detail):
                return ns
        time.sleep(0.01)
    marks = "\n".join(f"{ns} {n} {d}" for ns, n, d in run.marks()[-30:])
    raise SystemExit(f"no trace mark {name} after {after}:\n{run.app_log()[-3000:]}\nthe last marks:\n{marks}")


def spawn_wait(spawner, tool, env):
    out = subprocess.run([spawner, tool, "whoami", "--json"], env=env, capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def loaded_after(run, after):
    """When `main` finished the first load of the workbench committed after `after`. A load
    cut short by another navigation may report its end, under the new address, uncommitted."""
    origin = run.service.url.rstrip("/")
    committed = wait_mark(run, "load main committed", after, detail=origin)
    return wait_mark(run, "load main finished", committed, detail=origin)


def navigate(run, sock, url):
    """Navigates `main` and answers when it finished loading (ns of the request, of the end)."""
    sent = time.monotonic_ns()
    answer = control(sock, {"op": "navigate", "window": "main", "url": url})
    if not answer.get("ok"):
        raise SystemExit(f"navigate {url}: {answer}")
    return sent, loaded_after(run, sent)


def xdotool(display, *args):
    subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": display}, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def timed_refresh(run, sent, spawner, tool, env):
    """The marks of the refresh started after `sent`, then the bare whoami beside it."""
    began = wait_mark(run, "account_refresh", sent)
    answered = wait_mark(run, "account_whoami_done", began)
    placing = wait_mark(run, "account_menu_placing", answered)
    placed = wait_mark(run, "account_menu_placed", placing)
    time.sleep(0.3)
    return {"refresh": placed - began, "main": placed - placing, "inAppWhoami": answered - began,
            "hop": placing - answered, "whoami": spawn_wait(spawner, tool, env)}


def refresh_runs(run, sock, spawner, tool, env, count):
    """Each refresh is started as most are: `main` gets the focus back (from the settings window)."""
    display = env["DISPLAY"]
    control(sock, {"op": "menu_activate", "window": "main", "id": "settings"})
    deadline = time.monotonic() + 20
    while not control(sock, {"op": "xid", "window": "settings"}).get("ok"):
        if time.monotonic() > deadline:
            raise SystemExit("the settings window did not open")
        time.sleep(0.1)
    time.sleep(1.0)
    main_xid = str(control(sock, {"op": "xid", "window": "main"})["value"])
    settings_xid = str(control(sock, {"op": "xid", "window": "settings"})["value"])
    out = []
    for _ in range(count):
        # Focus checks are spaced 5 s apart (unforced refreshes 3 s): wait them out.
        xdotool(display, "windowfocus", settings_xid)
        time.sleep(5.2)
        sent = time.monotonic_ns()
        xdotool(display, "windowfocus", main_xid)
        out.append(timed_refresh(run, sent, spawner, tool, env))
    control(sock, {"op": "close", "window": "settings"})
    time.sleep(0.5)
    return out


def rest_refresh_runs(run, sock, spawner, tool, env, count):
    """The same refresh started through the control channel while the application is at rest:
    no focus change, so no window is redrawn beside it."""
    out = []
    for _ in range(count):
        time.sleep(1.0)
        sent = time.monotonic_ns()
        reply = control(sock, {"op": "refresh_account", "force": True})
        if not reply.get("ok"):
            raise SystemExit(f"refresh_account: {reply}")
        out.append(timed_refresh(run, sent, spawner, tool, env))
    return out


# The finish, step by step: (label of the step that ends at the mark, mark name, origin detail or
# None). Each mark is the first one of its name after the previous step's.
FINISH_STEPS = [
    ("login stream ends", "login_stream_done", None),
    ("to whoami asked", "account_refresh", None),
    ("whoami in the application", "account_whoami_done", None),
    ("answer to the main thread", "account_menu_placing", None),
    ("account items placed", "account_menu_placed", None),
    ("back from the refresh", "sign_in_refreshed", None),
    ("to open_this_machine", "open_this_machine", None),
    ("to health asked", "health_asked", None),
    ("health in the application", "health_answered", None),
    ("to the main thread", "this_machine_on_main", None),
    ("to navigate ?workbench=local", "navigate main", "origin"),
    ("first load: engine asks", "nav_asked", "main origin"),
    ("first load: response", "nav_response", "main origin"),
    ("first load: committed", "load main committed", "origin"),
    ("first load: finished", "load main finished", "origin"),
    ("to the pending path applied", "pending_local_applied", None),
    ("to navigate /o/<org>", "navigate main", "origin"),
    ("second load: engine asks", "nav_asked", "main origin"),
    ("second load: response", "nav_response", "main origin"),
    ("second load: committed", "load main committed", "origin"),
    ("second load: finished", "load main finished", "origin"),
]


def finish_steps(run, line):
    """The times of FINISH_STEPS after the signed-in line at `line` (ns), in order."""
    origin = run.service.url.rstrip("/")
    details = {None: None, "origin": origin, "main origin": f"main {origin}"}
    out, after = [], line
    for _, name, detail in FINISH_STEPS:
        after = wait_mark(run, name, after, detail=details[detail])
        out.append(after)
    return out


def bare_health(service):
    """One bare GET /health of the service on a fresh connection, to the status line read (ns)."""
    began = time.monotonic_ns()
    with socket.create_connection(("127.0.0.1", service.port)) as s:
        s.sendall(f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{service.port}\r\nAccept: application/json\r\n"
                  "Connection: close\r\n\r\n".encode())
        head = b""
        while b"\r\n" not in head:
            chunk = s.recv(64)
            if not chunk:
                break
            head += chunk
    took = time.monotonic_ns() - began
    if not head.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"the service's health answered {head!r}")
    return took


def open_gate(path, limit=20.0):
    """Lets the waiting login go on: opens its pipe for writing (once the tool reads it) and closes it."""
    deadline = time.monotonic() + limit
    while True:
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
            return
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit("the login never waited at the gate")
            time.sleep(0.01)


def sign_in_runs(run, sock, spawner, tool, env, count, gate, detail=False):
    """Each sign-in starts from the workbench root; the finish is read from the trace alone (no
    polling of the application while it runs) and its address checked once it is over. The
    floors are taken right after, from the workbench root too."""
    origin = run.service.url.rstrip("/")
    target = f"{origin}/o/{ORG}"
    local = f"{origin}/?workbench=local"
    out = []
    for _ in range(count):
        navigate(run, sock, run.service.url)
        time.sleep(0.3)
        asked = time.monotonic_ns()
        answer = control(sock, {"op": "menu_activate", "window": "main", "id": "auth"})
        if not answer.get("ok"):
            raise SystemExit(f"Sign In…: {answer}")
        # The signing-in page loads and settles while the tool waits; then the tool reports.
        wait_mark(run, "load main finished", asked, detail=SHELL_ORIGIN)
        signing_in = control(sock, {"op": "url", "window": "main"}).get("value")
        time.sleep(0.5)
        open_gate(gate)
        line = wait_mark(run, "signed_in_line", asked)
        steps = finish_steps(run, line)
        landed = steps[-1]
        if detail:
            events = [(ns, f"{n} {d}") for ns, n, d in run.marks() if line <= ns <= landed]
            events += [(ns, f"service got {path}") for ns, _, path in run.requests() if line <= ns <= landed]
            events += [(ns, f"service answered {path}") for _, ns, path in run.requests() if line <= ns <= landed]
            events += [(ns, f"tool {verb} began") for ns, _, _, verb in run.tool_calls() if line <= ns <= landed]
            events += [(ns, f"tool {verb} ended") for _, ns, _, verb in run.tool_calls() if line <= ns <= landed]
            print("\n".join(f"  {ms(ns - line):8.2f} {what}" for ns, what in sorted(events)) + "\n", file=sys.stderr)
        time.sleep(0.3)
        url = control(sock, {"op": "url", "window": "main"}).get("value")
        if url != target:
            marks = "\n".join(f"{ns} {n} {d}" for ns, n, d in run.marks()[-20:])
            raise SystemExit(f"the sign-in landed at {url}, not {target}; the last marks:\n{marks}")
        time.sleep(0.2)
        # Floor 1: one whoami, then `main` sent to /o/<org> directly.
        navigate(run, sock, run.service.url)
        time.sleep(0.3)
        whoami = spawn_wait(spawner, tool, env)
        sent, loaded = navigate(run, sock, target)
        # Floor 2, the road the finish must take: one whoami, one health GET, then `main` sent to
        # /?workbench=local and, as soon as that finished, to /o/<org>.
        navigate(run, sock, run.service.url)
        time.sleep(0.3)
        whoami2 = spawn_wait(spawner, tool, env)
        health = bare_health(run.service)
        first_sent, first_loaded = navigate(run, sock, local)
        second_sent, second_loaded = navigate(run, sock, target)
        asked = f"main {origin}"
        floor_asks = [wait_mark(run, "nav_asked", sent, detail=asked) - sent for sent in (first_sent, second_sent)]
        # The same two loads from the signing-in page, where the finish starts them (not a floor:
        # the engine's price of leaving one of our pages for the workbench).
        shell_sent = time.monotonic_ns()
        control(sock, {"op": "navigate", "window": "main", "url": signing_in})
        wait_mark(run, "load main finished", shell_sent, detail=SHELL_ORIGIN)
        time.sleep(0.5)
        shell_first_sent, shell_first_loaded = navigate(run, sock, local)
        shell_second_sent, shell_second_loaded = navigate(run, sock, target)
        out.append({"fromShell": (shell_first_loaded - shell_first_sent) + (shell_second_loaded - shell_second_sent),
                    "finish": landed - line, "whoami": whoami, "navigate": loaded - sent,
                    "direct": whoami + (loaded - sent),
                    "whoami2": whoami2, "health": health,
                    "twoLoads": (first_loaded - first_sent) + (second_loaded - second_sent),
                    "twoLoadsWithGap": second_loaded - first_sent, "floorAsks": floor_asks,
                    "road": whoami2 + health + (first_loaded - first_sent) + (second_loaded - second_sent),
                    "whoamiCalls": sum(1 for ns, _, _, verb in run.tool_calls() if verb == "whoami" and line <= ns <= landed),
                    "steps": [b - a for a, b in zip([line] + steps[:-1], steps)]})
        time.sleep(0.3)
    return out


def bare_menu(floor, env, sign_ins, rounds=30):
    out = subprocess.run([floor, str(sign_ins), str(rounds)], env=env, capture_output=True, text=True, check=True)
    rows = [tuple(int(v) for v in line.split()) for line in out.stdout.splitlines() if line.strip()]
    return [r[0] for r in rows], [r[1] for r in rows]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(launch.source_dir(), "build"))
    p.add_argument("--runs", type=int, default=9)
    p.add_argument("--sign-ins", type=int, default=20)
    p.add_argument("--json", help="keep every run's figures in this file")
    p.add_argument("--detail", action="store_true", help="print each sign-in's marks and service requests")
    a = p.parse_args()

    app, tool, _ = launch.binaries(a.build)
    spawner = os.path.join(a.build, "bench", "accounts", "bench_spawn_wait")
    floor = os.path.join(a.build, "bench", "accounts", "bench_bare_menu")
    for b in (spawner, floor):
        if not os.access(b, os.X_OK):
            raise SystemExit(f"missing {b}: build bench_spawn_wait and bench_bare_menu first")

    xvfb, display = launch.start_xvfb()
    service = launch.Service()
    home = launch.Home(display, tool)
    ctl = os.path.join(home.root, "ctl")
    os.makedirs(ctl, mode=0o700)
    sock = os.path.join(ctl, "sock")
    home.env["TESSMEREL_DESKTOP_TEST_CONTROL"] = sock
    gate = os.path.join(ctl, "gate")
    os.mkfifo(gate, 0o600)
    home.env["TESSMEREL_BENCH_GATE"] = gate
    launch.write_answers(home.answers, service, tool)
    write_account_answers(home.answers, a.sign_ins, service)
    run = None
    try:
        run = launch.Launch(app, home, service, "accounts")
        if not run.wait_landed():
            raise SystemExit("the application did not land on the workbench:\n" + run.app_log()[-3000:])
        time.sleep(1.0)
        refreshes = refresh_runs(run, sock, spawner, tool, home.env, a.runs + 1)[1:]
        at_rest = rest_refresh_runs(run, sock, spawner, tool, home.env, a.runs + 1)[1:]
        sign_ins = sign_in_runs(run, sock, spawner, tool, home.env, a.runs + 1, gate, a.detail)[1:]
        bare_add, bare_replace = bare_menu(floor, home.env, a.sign_ins)
    finally:
        if run:
            run.stop(home)
        service.close()
        home.remove()
        launch.stop(xvfb)

    med = lambda rows, key: statistics.median(r[key] for r in rows)  # noqa: E731
    refresh, whoami, main_part = med(refreshes, "refresh"), med(refreshes, "whoami"), med(refreshes, "main")
    finish, direct = med(sign_ins, "finish"), med(sign_ins, "direct")
    add, replace = statistics.median(bare_add), statistics.median(bare_replace)
    print(f"load: {launch.uptime()}")
    print(f"account refresh ({a.sign_ins} sign-ins, median of {a.runs}):")
    print(f"  refresh_account -> menu items   {ms(refresh):8.2f} ms")
    print(f"  bare whoami spawn-and-wait      {ms(whoami):8.2f} ms   ratio {refresh / whoami:.2f} (target <= 1.2)")
    print(f"  of which whoami in the app      {ms(med(refreshes, 'inAppWhoami')):8.2f} ms,"
          f" answer to the main thread {ms(med(refreshes, 'hop')):.2f} ms")
    print(f"  main-thread part                {ms(main_part):8.2f} ms")
    rest, rest_whoami = med(at_rest, "refresh"), med(at_rest, "whoami")
    print(f"  started at rest (control channel, no focus change):")
    print(f"    refresh_account -> menu items {ms(rest):8.2f} ms")
    print(f"    bare whoami spawn-and-wait    {ms(rest_whoami):8.2f} ms   ratio {rest / rest_whoami:.2f} (target <= 1.2)")
    print(f"  bare GtkMenu: add {a.sign_ins} items      {ms(add):8.2f} ms   ratio {main_part / add:.2f} (target <= 2)")
    print(f"  bare GtkMenu: remove+add {a.sign_ins}     {ms(replace):8.2f} ms   ratio {main_part / replace:.2f}")
    road = med(sign_ins, "road")
    print(f"sign-in finish (median of {a.runs}):")
    print(f"  signed-in line -> /o/{ORG} loaded {ms(finish):8.2f} ms")
    print(f"  floor 1: whoami + navigate directly            {ms(direct):8.2f} ms   ratio {finish / direct:.2f}"
          f" (target <= 1.2)  (whoami {ms(med(sign_ins, 'whoami')):.2f}, navigate {ms(med(sign_ins, 'navigate')):.2f})")
    print(f"  floor 2: whoami + health + two loads           {ms(road):8.2f} ms   ratio {finish / road:.2f}"
          f"  (whoami {ms(med(sign_ins, 'whoami2')):.2f}, health {ms(med(sign_ins, 'health')):.2f},"
          f" two loads {ms(med(sign_ins, 'twoLoads')):.2f}; first request to second end"
          f" {ms(med(sign_ins, 'twoLoadsWithGap')):.2f})")
    print(f"  (the same two loads started from the signing-in page {ms(med(sign_ins, 'fromShell')):.2f} ms;"
          f" whoami calls during the finish: {max(r['whoamiCalls'] for r in sign_ins)} at most)")
    print(f"  floor 2's loads, request to the engine asking about it: first"
          f" {ms(statistics.median(r['floorAsks'][0] for r in sign_ins)):.2f} ms,"
          f" second {ms(statistics.median(r['floorAsks'][1] for r in sign_ins)):.2f} ms")
    print("  the finish step by step (medians):")
    for i, (label, _, _) in enumerate(FINISH_STEPS):
        print(f"    {label:32s} {ms(statistics.median(r['steps'][i] for r in sign_ins)):8.2f} ms")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"refreshes": refreshes, "atRest": at_rest, "signIns": sign_ins, "bareAdd": bare_add, "bareReplace": bare_replace},
                      f, indent=1)


if __name__ == "__main__":
    main()
