"""Shared launch machinery of the boot and idle benchmarks.

A private Xvfb; a loopback HTTP server playing the local service (its workbench page, /health
and /api/instance); a folder of canned answers for the fast stand-in tool (bench_fast_tool);
a sandboxed home prepared as a later launch (firstRunDone set, the tool given through
TESSMEREL_DESKTOP_CLI); and one launch of the application with its trace file
(TESSMEREL_DESKTOP_TRACE) and the tool's call log (TESSMEREL_BENCH_TOOL_LOG).

Every time is CLOCK_MONOTONIC in nanoseconds (Python's time.monotonic_ns on Linux), the clock
the application's trace and the tool's log use too.
"""
import array
import http.server
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

IDENTIFIER = "io.tessmerel.workbench"
TOOL_VERSION = "1.4.0"
WORKBENCH_HTML = (b"<!doctype html><html><head><meta charset=\"utf-8\"><title>Tessmerel Workbench</title></head>"
                  b"<body><h1>Tessmerel Workbench</h1><p>Bench page.</p></body></html>")


def source_dir():
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def app_version():
    with open(os.path.join(source_dir(), "CMakeLists.txt")) as f:
        m = re.search(r"project\(\s*tessmerel_desktop\s+VERSION\s+([0-9.]+)", f.read())
    if not m:
        raise SystemExit("cannot read the application version from CMakeLists.txt")
    return m.group(1)


def binaries(build):
    """The application, the fast tool and the engine's floor of a build folder."""
    app = os.path.join(build, "src", "app", "tessmerel-desktop")
    tool = os.path.join(build, "bench", "boot", "bench_fast_tool")
    floor = os.path.join(build, "bench", "boot", "bench_floor_webview")
    for b in (app, tool, floor, drawn_watch_program(build)):
        if not os.access(b, os.X_OK):
            raise SystemExit(f"missing {b}: build tessmerel-desktop, bench_fast_tool, bench_floor_webview and "
                             "bench_drawn_watch first")
    return app, tool, floor


def drawn_watch_program(build):
    return os.path.join(build, "bench", "boot", "bench_drawn_watch")


class DrawnWatch:
    """bench_drawn_watch on the display: when the next window at least `width` wide is mapped and
    when it first shows the image it shows at the end (its page drawn), as monotonic ns."""

    def __init__(self, build, display, width=1000, window=None):
        """window: the id of a window on screen to watch from now, in place of the next one mapped."""
        env = dict(os.environ, DISPLAY=display)
        argv = [drawn_watch_program(build), str(width)] + ([str(window)] if window else [])
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        if self.proc.stdout.readline().strip() != "WATCHING":
            raise SystemExit("bench_drawn_watch did not start")

    def finish(self):
        """{"mapped": ns, "drawn": ns, "frames": n}, whichever it saw."""
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=30)
        seen = {}
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[1].isdigit():
                seen[parts[0]] = int(parts[1])
        return seen


def uptime():
    try:
        return subprocess.run(["uptime"], capture_output=True, text=True, timeout=5).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return "uptime unavailable"


# ---- Xvfb -------------------------------------------------------------------------------------

def start_xvfb():
    """A private Xvfb and its display name. It keeps its state when its last client leaves
    (-noreset), as a desktop's X server does between two programs: otherwise it resets whenever
    one round's program has gone before the next one's watch connects, the root window loses
    what GTK keeps there (GDK_VISUALS, the answer of its GLX probe, 130-200 ms of CPU in
    gtk_init), and the next program pays for the probe again, whichever of the two it is."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                             "-noreset"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    os.close(w)
    number = b""
    deadline = time.time() + 15
    while time.time() < deadline and not number.endswith(b"\n"):
        ready, _, _ = select.select([r], [], [], 0.1)
        if ready:
            chunk = os.read(r, 32)
            if not chunk:
                break
            number += chunk
    os.close(r)
    if not number.strip():
        proc.kill()
        proc.wait()
        raise SystemExit("Xvfb did not start")
    return proc, ":" + number.decode().strip()


# ---- the local service ------------------------------------------------------------------------

class Service:
    """A loopback HTTP server in a thread of the benchmark; notes when each request arrived."""

    def __init__(self):
        self.requests = []  # (monotonic ns at arrival, monotonic ns answered, path)
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                arrived = time.monotonic_ns()
                path = self.path.split("?", 1)[0]
                if path == "/health":
                    body = json.dumps({"ok": True, "pid": os.getpid(), "port": outer.port,
                                       "version": TOOL_VERSION}).encode()
                    kind = "application/json"
                elif path == "/api/instance":
                    body = json.dumps({"pid": os.getpid(), "port": outer.port, "version": TOOL_VERSION,
                                       "home": "/nonexistent"}).encode()
                    kind = "application/json"
                else:
                    body, kind = WORKBENCH_HTML, "text/html; charset=utf-8"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                outer.requests.append((arrived, time.monotonic_ns(), self.path))

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/"
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.5},
                                       daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def write_answers(folder, service, tool):
    """The canned answers of the fast tool: the shapes of the tool's own answers."""
    os.makedirs(folder, exist_ok=True)
    hello = {
        "protocol": {"current": 1, "supports": [1]},
        "cli": {"version": TOOL_VERSION, "installMethod": "native", "releaseChannel": "stable", "executable": tool,
                "node": "v20.11.1", "platform": "linux-x64"},
        "paths": {"home": folder, "logs": folder, "current": None},
        "daemon": {"running": True, "url": service.url, "port": service.port, "pid": os.getpid(),
                   "version": TOOL_VERSION},
        "account": {"signedIn": False, "organization": None, "device": None, "name": None, "email": None,
                    "contexts": []},
        "endpoints": {"appUrl": "https://app.tessmerel.test", "apiUrl": "https://api.tessmerel.test",
                      "workspaceUrl": "https://workspace.tessmerel.test"},
        "preferences": {"theme": None},
        "desktop": None,
        "update": {"available": False, "latest": TOOL_VERSION, "lastCheckAt": None, "staged": None},
        "telemetry": {"enabled": True, "source": "default"},
    }
    register = {"registered": True, "path": os.path.join(folder, "desktop.json"),
                "registration": {"appPath": "/usr/bin/tessmerel-desktop", "version": app_version(), "protocol": 1,
                                 "registeredAt": "2026-12-14T08:00:00.000Z"}}
    start = {"url": service.url, "port": service.port, "pid": os.getpid(), "version": TOOL_VERSION,
             "outcome": "attached", "project": None}
    for name, value in (("desktop-hello", hello), ("desktop-register", register), ("daemon-start", start)):
        with open(os.path.join(folder, name + ".json"), "w") as f:
            f.write(json.dumps(value, separators=(",", ":")) + "\n")


# ---- the sandboxed home -----------------------------------------------------------------------

class Home:
    """One temporary home prepared as a later launch; kept across the runs of a benchmark."""

    def __init__(self, display, tool):
        self.root = tempfile.mkdtemp(prefix="tm-bench-boot-")
        self.answers = os.path.join(self.root, "answers")
        for d in ("home", "config", "data", "cache", "run", "tool-home"):
            os.makedirs(os.path.join(self.root, d), mode=0o700, exist_ok=True)
        cfg = os.path.join(self.root, "config", IDENTIFIER)
        os.makedirs(cfg, mode=0o700, exist_ok=True)
        with open(os.path.join(cfg, "settings.json"), "w") as f:
            json.dump({"firstRunDone": True, "lastAppVersion": app_version()}, f)
        env = {k: v for k, v in os.environ.items() if k in ("PATH", "LANG")}
        r = self.root
        env.update({
            "DISPLAY": display, "HOME": f"{r}/home", "XDG_CONFIG_HOME": f"{r}/config", "XDG_DATA_HOME": f"{r}/data",
            "XDG_CACHE_HOME": f"{r}/cache", "XDG_RUNTIME_DIR": f"{r}/run", "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11", "LANG": os.environ.get("LANG", "C.UTF-8"),
            "TESSMEREL_DESKTOP_CLI": tool, "TESSMEREL_HOME": f"{r}/tool-home", "TESSMEREL_BENCH_ANSWERS": self.answers,
        })
        self.env = env

    def remove(self):
        end_strays(self.root)
        shutil.rmtree(self.root, ignore_errors=True)


# ---- processes --------------------------------------------------------------------------------

def tree(pid):
    """pid and all its descendants."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def memory(pid):
    """(rss, pss) in KiB, summed over the process tree of pid (its web and network processes
    included)."""
    rss = pss = 0
    for _, kib in memory_by_process(pid):
        rss, pss = rss + kib[0], pss + kib[1]
    return rss, pss


def memory_by_process(pid):
    """[(name, (rss, pss) in KiB)] of each process of the tree of pid, in the order they started
    (a web process started later comes after the first)."""
    out = []
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                started = int(f.read().rsplit(")", 1)[1].split()[19])
            rss = pss = 0
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss = int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss = int(line.split()[1])
            out.append((started, p, comm(p), (rss, pss)))
        except (OSError, ValueError, IndexError):
            pass
    return [(name, kib) for _, _, name, kib in sorted(out)]


PAGE = os.sysconf("SC_PAGE_SIZE")
FRAME = (1 << 55) - 1  # a pagemap entry's frame number
# Mappings larger than this are the engine's reserved heaps (anonymous, tens of GiB of address
# space): their resident pages are taken from smaps rather than looked up one by one.
LOOKUP_LIMIT = 256 << 20


def tree_pages(pid):
    """KiB of memory of the process tree of pid with every physical page counted once, however
    many processes of the tree map it, and in full, however many processes outside map it too:
    unlike PSS, it does not move with what other programs on the machine have loaded. Resident
    pages are looked up in /proc/<pid>/pagemap (their frame numbers need root); None without
    root."""
    frames, large = set(), 0
    for p in tree(pid):
        try:
            ranges = []
            with open(f"/proc/{p}/smaps") as f:
                start = end = 0
                for line in f:
                    head = line.split(None, 1)[0]
                    if "-" in head and not head.endswith(":"):
                        start, end = (int(x, 16) for x in head.split("-"))
                    elif head == "Rss:" and int(line.split()[1]) > 0:
                        if end - start > LOOKUP_LIMIT:
                            large += int(line.split()[1])
                        else:
                            ranges.append((start, end))
            with open(f"/proc/{p}/pagemap", "rb") as f:
                for start, end in ranges:
                    f.seek(start // PAGE * 8)
                    entries = array.array("Q", f.read((end - start) // PAGE * 8))
                    present = [e & FRAME for e in entries if e >> 63]
                    if present and not any(present):
                        return None  # frame numbers hidden: not root
                    frames.update(present)
        except OSError:
            pass
    return len(frames) * PAGE // 1024 + large


def comm(pid, tid=None):
    try:
        path = f"/proc/{pid}/task/{tid}/comm" if tid else f"/proc/{pid}/comm"
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "?"


def end_strays(root):
    """Ends helpers started outside the process group (the accessibility bus) naming root."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if root.encode() not in f.read():
                    continue
            with open(f"/proc/{name}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            os.kill(int(name), signal.SIGTERM)
            with open(f"/proc/{parent}/cmdline", "rb") as f:
                if b"at-spi-bus-launcher" in f.read():
                    os.kill(parent, signal.SIGTERM)
        except (OSError, ValueError, IndexError):
            pass


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(5)
    except Exception:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except Exception:
            pass
        proc.wait()


# ---- the application's test control channel ------------------------------------------------

def control(sock, request, retry_for=20.0):
    """The answer to one request on the control channel at `sock`. Retried until `retry_for`
    seconds have passed (the channel may not be up yet); then SystemExit, or None when
    `retry_for` is 0 (one try)."""
    deadline = time.monotonic() + retry_for
    while True:
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(max(retry_for, 2.0))
                s.connect(sock)
                s.sendall((json.dumps(request) + "\n").encode())
                data = b""
                while not data.endswith(b"\n"):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                return json.loads(data)
        except (OSError, ValueError):
            if retry_for <= 0:
                return None
            if time.monotonic() > deadline:
                raise SystemExit(f"no answer on the control channel to {request}")
            time.sleep(0.05)


# ---- one launch -------------------------------------------------------------------------------

class Launch:
    """One start of the application in `home`, with its own trace file and tool log."""

    def __init__(self, argv, home, service, tag):
        """argv: the program and its arguments (a string: the program alone)."""
        self.trace_path = os.path.join(home.root, f"trace-{tag}.log")
        self.tool_path = os.path.join(home.root, f"tool-{tag}.log")
        self.log_path = os.path.join(home.root, f"app-{tag}.log")
        self.service = service
        self.first_request = len(service.requests)
        env = dict(home.env)
        env["TESSMEREL_DESKTOP_TRACE"] = self.trace_path
        env["TESSMEREL_BENCH_TOOL_LOG"] = self.tool_path
        log = open(self.log_path, "wb")
        self.t0 = time.monotonic_ns()
        argv = [argv] if isinstance(argv, str) else list(argv)
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                     start_new_session=True)
        log.close()

    def marks(self):
        """[(ns, name, detail)] of the trace file so far."""
        out = []
        try:
            with open(self.trace_path) as f:
                for line in f:
                    parts = line.rstrip("\n").split(" ")
                    if len(parts) < 2 or not parts[0].isdigit():
                        continue
                    # Names of page loads have three words: "load main finished <origin>".
                    if parts[1] == "load" and len(parts) >= 4:
                        out.append((int(parts[0]), " ".join(parts[1:4]), " ".join(parts[4:])))
                    elif parts[1] == "navigate" and len(parts) >= 3:
                        out.append((int(parts[0]), " ".join(parts[1:3]), " ".join(parts[3:])))
                    else:
                        out.append((int(parts[0]), parts[1], " ".join(parts[2:])))
        except OSError:
            pass
        return out

    def tool_calls(self):
        """[(start ns, end ns, pid, verb)] of the fast tool's calls so far."""
        out = []
        try:
            with open(self.tool_path) as f:
                for line in f:
                    p = line.split()
                    if len(p) == 4:
                        out.append((int(p[0]), int(p[1]), int(p[2]), p[3]))
        except OSError:
            pass
        return out

    def requests(self):
        return self.service.requests[self.first_request:]

    def landed_at(self):
        """When `main` finished loading the service's workbench, or None."""
        origin = self.service.url.rstrip("/")
        for ns, name, detail in self.marks():
            if name == "load main finished" and detail == origin:
                return ns
        return None

    def wait_landed(self, limit=60.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.landed_at() is not None:
                return True
            if self.proc.poll() is not None:
                return False
            # The poll interval does not bound the precision: the times come from the trace.
            time.sleep(0.05)
        return False

    def stop(self, home):
        stop(self.proc)
        end_strays(home.root)

    def app_log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""
