#!/usr/bin/python3
"""Stand-in for the local service that `tessmerel daemon start` runs.

Listens on a loopback port and answers:
  GET /health        200 {"ok": true, "pid": ..., "port": ..., "version": ...}
  GET /api/instance  200 with the instance facts (or the status given by --instance-status)
  anything else      a small workbench page (HTML) that keeps the connection details the
                     application pushes and asks for the list once loaded
Every request is logged as one JSON line (time, method, path, User-Agent) to the file named
by TESSMEREL_STANDIN_SERVICE_LOG, else to <home>/logs/service-requests.jsonl.
"""

import argparse
import html
import json
import os
import sys
import threading

from recording import RecordingHandler, listen, now_iso, write_ready_file

PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tessmerel Workbench</title>
<style>
  body {{ font-family: system-ui, sans-serif; margin: 0; background: #f6f7f9; color: #1d232b; }}
  header {{ background: #1d232b; color: #fff; padding: 12px 20px; font-weight: 600; }}
  main {{ padding: 24px 20px; }}
  code {{ background: #e8ebef; padding: 1px 4px; border-radius: 3px; }}
</style>
<script>
  // The application pushes the connection list ("tessmerel:connections") and the answer to an
  // add ("tessmerel:connection-added") into the page. The last of each is kept here and shown
  // below; the page asks for the list once it has loaded, since a push made while it started
  // loading reached the document it replaced. The pushes that came after the page asked are
  // counted apart: until one has come, the page's own request may still be on its way.
  window.standin = {{ connections: null, pushes: 0, answers: 0, added: null, asked: false }};
  window.addEventListener("tessmerel:connections", function (e) {{
    window.standin.connections = e.detail;
    window.standin.pushes += 1;
    if (window.standin.asked) window.standin.answers += 1;
    var out = document.getElementById("connections");
    if (out) out.textContent = JSON.stringify(e.detail);
  }});
  window.addEventListener("tessmerel:connection-added", function (e) {{
    window.standin.added = e.detail;
    var out = document.getElementById("connection-added");
    if (out) out.textContent = JSON.stringify(e.detail);
  }});
  window.addEventListener("load", function () {{
    var out = document.getElementById("connections");
    if (out && window.standin.connections) out.textContent = JSON.stringify(window.standin.connections);
    window.standin.asked = true;
    window.location.href = "tessmerel://connections";
  }});
</script>
</head>
<body>
<header>Tessmerel Workbench</header>
<main>
  <h1 id="title">Workbench</h1>
  <p>This is the stand-in workbench served by the local service, version <code>{version}</code>, pid <code>{pid}</code>.</p>
  <p>Path: <code id="path">{path}</code></p>
  <h2>Connections</h2>
  <pre id="connections"></pre>
  <pre id="connection-added"></pre>
</main>
</body>
</html>
"""


class Service:
    def __init__(self, opts):
        self.opts = opts
        self.log_path = os.environ.get("TESSMEREL_STANDIN_SERVICE_LOG") or os.path.join(
            opts.home, "logs", "service-requests.jsonl")
        os.makedirs(os.path.dirname(self.log_path) or ".", exist_ok=True)
        self.lock = threading.Lock()
        self.port = 0
        self.started_at = now_iso()

    def control(self):
        """Per-request overrides from <home>/service-control.json, so a test can make a running
        service unhealthy or look like another one: {"health": 503, "healthPid": 1,
        "instance": 403}; {"pageCookie": "workbench=1; Path=/"} sets that cookie with every page;
        pages of a test's own served at their paths: {"pages": {"/x": "<html>"}}; and redirects
        of paths to an address: {"redirects": {"/go": "https://elsewhere.test/"}} (302)."""
        try:
            with open(os.path.join(self.opts.home, "service-control.json"), encoding="utf-8") as f:
                value = json.load(f)
            return value if isinstance(value, dict) else {}
        except (OSError, ValueError):
            return {}


def make_handler(service):
    class Handler(RecordingHandler):
        server_version = "TessmerelService/" + service.opts.version

        def logged_fields(self):
            return {"userAgent": self.headers.get("User-Agent")}

        def do_GET(self):
            self.record()
            path = self.path.split("?", 1)[0]
            ident = {"pid": os.getpid(), "port": service.port, "version": service.opts.version}
            control = service.control()
            if path == "/health":
                status = int(control.get("health", 200))
                body = dict(ok=status == 200, **ident)
                if "healthPid" in control:
                    body["pid"] = control["healthPid"]
                self.answer(status, json.dumps(body), content_type="application/json")
            elif path == "/api/instance":
                status = int(control.get("instance", service.opts.instance_status))
                body = dict(ident, home=service.opts.home, startedAt=service.started_at,
                            startedBy="tessmerel " + service.opts.version)
                if status != 200:
                    body = {"error": {"code": "INSTANCE_FORBIDDEN", "message": "forbidden"}}
                self.answer(status, json.dumps(body), content_type="application/json")
            elif isinstance(control.get("redirects"), dict) and isinstance(control["redirects"].get(path), str):
                self.answer(302, "", [("Location", control["redirects"][path])])
            elif isinstance(control.get("pages"), dict) and isinstance(control["pages"].get(path), str):
                self.answer(200, control["pages"][path])
            elif path == "/favicon.ico":
                self.answer(404, "not found", content_type="text/plain")
            else:
                cookie = control.get("pageCookie")
                self.answer(200, PAGE.format(version=html.escape(service.opts.version), pid=os.getpid(),
                                             path=html.escape(self.path)),
                            [("Set-Cookie", cookie)] if cookie else ())

        do_HEAD = do_GET

    Handler.log_path = service.log_path
    Handler.log_lock = service.lock
    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--home", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--ready-file")
    p.add_argument("--instance-status", type=int,
                   default=int(os.environ.get("TESSMEREL_STANDIN_INSTANCE_STATUS", "200")))
    opts = p.parse_args()

    service = Service(opts)
    server = listen(make_handler(service), opts.port)
    service.port = server.server_address[1]

    state = {"pid": os.getpid(), "port": service.port, "url": "http://127.0.0.1:%d/" % service.port,
             "version": opts.version, "startedAt": service.started_at}
    write_ready_file(opts.ready_file, state)
    print("local service listening on %s (pid %d)" % (state["url"], state["pid"]), flush=True)
    server.serve_forever()
    server.server_close()
    # Forget the state only when it is still ours (a newer service may have replaced it).
    state_path = os.path.join(opts.home, "daemon.json")
    try:
        with open(state_path, encoding="utf-8") as f:
            if json.load(f).get("pid") == os.getpid():
                os.unlink(state_path)
    except (OSError, ValueError):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
